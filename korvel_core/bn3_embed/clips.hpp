// Each match's audio as a WAV file for listening: the recording's mono mix
// at its own rate, decoded by the audio layer, 16-bit PCM.
#pragma once

#include <filesystem>
#include <vector>

#include "bn3_embed/search.hpp"

namespace korvel::bn3_embed {

// CLIPS/{rank, from 01}_{stem}_{start}-{end}.wav per match, written
// atomically; the folder is created. Throws naming the recording that can't
// be read or the clip that can't be written.
void write_clips(const std::vector<Match>& matches, const std::filesystem::path& folder);

// A mono 16-bit PCM WAV file of `samples` at `rate`.
std::string wav_bytes(const std::vector<float>& samples, int rate);

}  // namespace korvel::bn3_embed
