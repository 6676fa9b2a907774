"""Writes the seed corpus of the audio fuzzer into corpus/: one short
recording per format and container the decoders take, and headers that claim
what no recording holds. Run once with the test environment's Python; the
files are kept in the repository so the fuzz test needs no Python."""

from __future__ import annotations

import pathlib
import struct

import numpy as np
import soundfile as sf

HERE = pathlib.Path(__file__).resolve().parent / "corpus"


def tone(rate: int, seconds: float, channels: int) -> np.ndarray:
  t = np.arange(int(rate * seconds)) / rate
  mono = 0.3 * np.sin(2 * np.pi * 440 * t) + 0.01 * np.sin(2 * np.pi * 3000 * t)
  return np.stack([mono * (1 - 0.2 * c) for c in range(channels)], axis=1).astype(np.float32)


def wav(channels: int, rate: int, data_size: int, data: bytes) -> bytes:
  block = 2 * channels
  return (
    b"RIFF"
    + struct.pack("<I", 36 + len(data))
    + b"WAVEfmt "
    + struct.pack("<IHHIIHH", 16, 1, channels, rate, (rate * block) & 0xFFFFFFFF, block & 0xFFFF, 16)
    + b"data"
    + struct.pack("<I", data_size)
    + data
  )


def extended(exponent: int, mantissa: int) -> bytes:
  return struct.pack(">HQ", exponent, mantissa)


def aiff(channels: int, frames: int, rate: bytes, data: bytes) -> bytes:
  comm = b"COMM" + struct.pack(">IHIH", 18, channels, frames, 16) + rate
  ssnd = b"SSND" + struct.pack(">III", 8 + len(data), 0, 0) + data
  return b"FORM" + struct.pack(">I", 4 + len(comm) + len(ssnd)) + b"AIFF" + comm + ssnd


def main() -> None:
  HERE.mkdir(exist_ok=True)
  for name, rate, channels, fmt, subtype, seconds in [
    ("pcm16.wav", 8000, 1, "WAV", "PCM_16", 0.05),
    ("float_stereo.wav", 8000, 2, "WAV", "FLOAT", 0.02),
    ("pcm24_3ch.wav", 44100, 3, "WAV", "PCM_24", 0.005),
    ("pcm16.aiff", 8000, 1, "AIFF", "PCM_16", 0.05),
    ("pcm16.flac", 8000, 1, "FLAC", "PCM_16", 0.1),
    ("stereo.flac", 48000, 2, "FLAC", "PCM_24", 0.02),
    ("vorbis.ogg", 8000, 1, "OGG", "VORBIS", 0.1),
    ("opus.opus", 8000, 1, "OGG", "OPUS", 0.1),
    ("layer3.mp3", 8000, 1, "MP3", "MPEG_LAYER_III", 0.3),
  ]:
    sf.write(HERE / name, tone(rate, seconds, channels), rate, format=fmt, subtype=subtype)
  two_frames = struct.pack("<hh", 0x1000, 0x2000)
  hostile = {
    "rate_2^31-1.wav": wav(1, 0x7FFFFFFF, 2, struct.pack("<h", 0x1000)),
    "rate_1.wav": wav(1, 1, 4, two_frames),
    "channels_1024.wav": wav(1024, 32000, 2048, bytes([1]) * 2048),
    "data_beyond_file.wav": wav(1, 32000, 0xFFFFFFF0, two_frames),
    "rate_huge.aiff": aiff(1, 2, extended(16383 + 64, 1 << 63), two_frames[::-1]),
    "frames_beyond_file.aiff": aiff(1, 0xFFFFFFFF, extended(16383 + 14, 0xFA00 << 48), two_frames[::-1]),
    "tag_only.mp3": b"ID3\x04\x00\x00\x7f\x7f\x7f\x7f",
  }
  for name, data in hostile.items():
    (HERE / name).write_bytes(data)


if __name__ == "__main__":
  main()
