#!/usr/bin/env python3
"""Writes the package's machine-readable copyright file (Debian's DEP-5 format):
every file we ship with its licence, and the full texts of those licences,
ONNX Runtime's third-party notices included.

  make_copyright.py OUT --version V --license LICENSE --pocketfft-license FILE
      --onnxruntime-license FILE --onnxruntime-notices FILE [--bn24 PYBIND11_COPYRIGHT]
      --utfcpp-copyright FILE

Paths are those of the Debian package. Run by the build (cmake/KorvelInstall.cmake).
"""

from __future__ import annotations

import argparse
import pathlib
import re
import sys

TREE = "usr/lib/korvel-core"
DOC = "usr/share/doc/korvel-core"
APACHE_POINTER = [
  "On Debian systems the full text of the Apache License, Version 2.0 is in",
  "/usr/share/common-licenses/Apache-2.0.",
]


def field_text(lines: list[str]) -> str:
  """Lines as the continuation of a field: one space in, an empty line as ' .'."""
  out = []
  for line in lines:
    line = line.replace("\t", "        ").rstrip()
    out.append(" " + line if line else " .")
  return "\n".join(out)


def licence_body(path: pathlib.Path) -> list[str]:
  """A licence file's text without its title and copyright lines, which go in the
  Copyright field; leading and trailing empty lines dropped."""
  lines = path.read_text(encoding="utf-8").splitlines()
  kept = [
    line for line in lines if not re.match(r"\s*(copyright\b|mit license\s*$|all rights reserved\.?\s*$)", line, re.I)
  ]
  while kept and not kept[0].strip():
    kept.pop(0)
  while kept and not kept[-1].strip():
    kept.pop()
  return kept


def debian_licence(copyright_file: pathlib.Path, name: str) -> list[str]:
  """The text of the stand-alone paragraph 'License: NAME' of an installed
  package's copyright file, as plain lines."""
  paragraphs = re.split(r"\n\s*\n", copyright_file.read_text(encoding="utf-8"))
  for paragraph in paragraphs:
    lines = paragraph.splitlines()
    if lines and lines[0].strip() == f"License: {name}" and len(lines) > 1:
      return ["" if line.strip() == "." else line[1:] for line in lines[1:]]
  sys.exit(f"make_copyright: no 'License: {name}' paragraph in {copyright_file}")


def without_apache_texts(lines: list[str]) -> list[str]:
  """The notices with each full text of the Apache License 2.0 (and its
  appendix) replaced by a pointer to Debian's copy, as Debian wants it."""
  out: list[str] = []
  i = 0
  while i < len(lines):
    terms = next(
      (
        k
        for k in range(i, min(i + 6, len(lines)))
        if "TERMS AND CONDITIONS FOR USE, REPRODUCTION, AND DISTRIBUTION" in lines[k]
      ),
      None,
    )
    if re.fullmatch(r"\s*Apache License\s*", lines[i]) and terms is not None:
      end = next((k for k in range(terms, len(lines)) if "END OF TERMS AND CONDITIONS" in lines[k]), None)
      if end is None:
        sys.exit("make_copyright: an Apache License text in the notices has no end")
      after = [k for k in range(end + 1, min(end + 6, len(lines))) if lines[k].strip()]
      if after and lines[after[0]].strip().startswith("APPENDIX: How to apply the Apache License"):
        closing = next(
          (k for k in range(after[0], min(after[0] + 40, len(lines))) if "limitations under the License." in lines[k]),
          None,
        )
        if closing is None:
          sys.exit("make_copyright: an Apache License appendix in the notices has no end")
        end = closing
      out += APACHE_POINTER
      i = end + 1
      continue
    out.append(lines[i])
    i += 1
  if any("TERMS AND CONDITIONS FOR USE, REPRODUCTION, AND DISTRIBUTION" in line for line in out):
    sys.exit("make_copyright: the notices hold an Apache License text in a form not recognised")
  return out


def paragraph(**fields: str) -> str:
  # A value that starts on the next line leaves no blank after the colon.
  return "\n".join(
    f"{name.replace('_', '-')}:{'' if value.startswith(chr(10)) else ' '}{value}" for name, value in fields.items()
  )


def main() -> int:
  parser = argparse.ArgumentParser()
  parser.add_argument("out", type=pathlib.Path)
  parser.add_argument("--version", required=True)
  parser.add_argument("--license", type=pathlib.Path, required=True)
  parser.add_argument("--pocketfft-license", type=pathlib.Path, required=True)
  parser.add_argument("--onnxruntime-license", type=pathlib.Path, required=True)
  parser.add_argument("--onnxruntime-notices", type=pathlib.Path, required=True)
  parser.add_argument("--utfcpp-copyright", type=pathlib.Path, required=True)
  parser.add_argument("--bn24", type=pathlib.Path, metavar="PYBIND11_COPYRIGHT")
  args = parser.parse_args()

  # Named Expat below: its text must be that licence's.
  if (
    licence_body(args.onnxruntime_license) != licence_body(args.license)[: len(licence_body(args.onnxruntime_license))]
  ):
    sys.exit(f"make_copyright: {args.onnxruntime_license} is not the Expat (MIT) licence; name its licence here")

  programs = ["bn3", "bn3-cluster", "bn3-embed", "bn3-search", "bn3-export"] + (["bn24"] if args.bn24 else [])
  ours = [f"{TREE}/bin/{p}" for p in programs] + [f"usr/bin/{p}" for p in programs]
  ours += [f"usr/share/man/man1/{p}.1.gz" for p in programs]
  if args.bn24:
    ours.append(f"{TREE}/bin/bn24_python/korvel_bn24.py")
  ours += [f"{DOC}/copyright", f"{DOC}/changelog.gz", "usr/share/lintian/overrides/korvel-core"]
  ours_copyright = next(
    line.strip() for line in args.license.read_text(encoding="utf-8").splitlines() if line.startswith("Copyright")
  )
  ours_copyright = re.sub(r"^Copyright (\(c\) )?", "", ours_copyright)

  compiled_in = [
    "Each program also holds code compiled from header-only libraries:",
    "pocketfft, the FFT of the audio and model code (BSD-3-clause, below);",
    "ONNX Runtime's C++ API headers (Expat); utfcpp (BSL-1.0, below)",
  ]
  program_licence = "Expat and BSD-3-clause and BSL-1.0"
  if args.bn24:
    compiled_in[-1] += ";"
    compiled_in.append("and in bn24, pybind11 (BSD-3-Clause+CLA, below).")
    program_licence += " and BSD-3-Clause+CLA"
  else:
    compiled_in[-1] += "."

  paragraphs = [
    paragraph(
      Format="https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/",
      Upstream_Name="korvel-core",
      Comment="\n"
      + field_text(
        [
          f"korvel_core {args.version}: the analysis programs of Korvel.",
          "Paths are those of this Debian package; the .tar.gz holds the tree",
          f"{TREE} at its top, with the documents in share/doc/korvel-core and",
          "the manual pages in share/man/man1.",
        ]
      ),
    ),
    paragraph(
      Files=" ".join(ours[:1]) + "\n" + "\n".join(" " + f for f in ours[1:]), Copyright=ours_copyright, License="Expat"
    ),
    paragraph(
      Files=" ".join(f"{TREE}/bin/{p}" for p in programs),
      Copyright=f"{ours_copyright}\n 2010-2018 Max-Planck-Society (pocketfft)\n Microsoft Corporation (ONNX Runtime's headers)\n"
      " 2006-2021 Nemanja Trifunovic (utfcpp)" + ("\n 2016-2019 Wenzel Jakob (pybind11)" if args.bn24 else ""),
      License=program_licence,
      Comment="\n" + field_text(compiled_in),
    ),
    paragraph(
      Files=f"{TREE}/lib/libonnxruntime.so.*\n {DOC}/onnxruntime/*",
      Copyright="Microsoft Corporation",
      License="Expat and ONNX-Runtime-third-party-notices",
      Comment="\n"
      + field_text(
        [
          "ONNX Runtime, prebuilt, as its project distributes it. Its licence is",
          f"also in {DOC}/onnxruntime/LICENSE. It embeds components of",
          "other projects, under the notices that follow in full (one licence",
          "text, the Apache License 2.0, by reference to Debian's copy); the",
          f"notices as published are in {DOC}/onnxruntime/ThirdPartyNotices.txt.",
        ]
      ),
    ),
    "License: Expat\n" + field_text(licence_body(args.license)),
    "License: BSD-3-clause\n" + field_text(licence_body(args.pocketfft_license)),
    "License: BSL-1.0\n" + field_text(debian_licence(args.utfcpp_copyright, "BSL-1.0")),
  ]
  if args.bn24:
    paragraphs.append("License: BSD-3-Clause+CLA\n" + field_text(debian_licence(args.bn24, "BSD-3-Clause+CLA")))
  notices = args.onnxruntime_notices.read_text(encoding="utf-8").splitlines()
  paragraphs.append("License: ONNX-Runtime-third-party-notices\n" + field_text(without_apache_texts(notices)))

  args.out.parent.mkdir(parents=True, exist_ok=True)
  args.out.write_text("\n\n".join(paragraphs) + "\n", encoding="utf-8")
  return 0


if __name__ == "__main__":
  sys.exit(main())
