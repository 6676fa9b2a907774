// Which recordings an analysis covers, and where each one's result goes.
#pragma once

#include <array>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "bn3_shared/console.hpp"
#include "common/paths.hpp"

namespace korvel::bn3 {

// Suffixes that mark a file as audio during a folder walk (compared after
// lower-casing the file's suffix).
inline constexpr std::array<std::string_view, 7> AUDIO_EXT = {".aif", ".aiff", ".flac", ".mp3",
                                                              ".ogg", ".opus", ".wav"};

// Suffix and stem of a file name (the last path component only).
std::string_view name_suffix(std::string_view name);
std::string_view name_stem(std::string_view name);

// Recording paths are tidied and made absolute as the model library reports
// them (paths.hpp); absolute_text is the key of the driver's `by_input` map and
// of the completion callback's lookups.
using common::absolute_text;
using common::tidy_path;

// `inp` itself when it is a regular file, else every audio file of the tree
// below it, sorted component by component. Links to folders are followed, but
// each folder (device and inode) is walked once: reached again by another
// path, through a link or a loop, it is passed over, so its files are listed
// once, under the first of its paths in that order. The walk lists entries by
// name only: a FIFO, socket or device with an audio suffix is listed too (see
// is_readable_kind). A folder that can't be listed is passed over with a
// note on `console`'s error side: "Note: could not list {folder}: {reason};
// its recordings are not analysed". Never throws for a missing or unreadable
// input.
std::vector<std::filesystem::path> collect_audio(const std::filesystem::path& inp, const Console& console);

// Whether a recording is a regular file, links followed: the only kind given
// to a reader. A FIFO could block its reader for ever, a device never end;
// such a recording (or a dangling link) is reported as not read.
bool is_readable_kind(const std::filesystem::path& recording);

// The recordings named by a UTF-8 file list, in file order. Entries that are
// not existing regular files are reported on `console` with
// "Not found, skipped: {p}".
// Throws std::runtime_error naming the file when it can't be read or is not
// valid UTF-8.
std::vector<std::filesystem::path> read_file_list(const std::string& path, const Console& console);

// The result CSV's name and test (recording_outputs.hpp, RESULT_CSV):
// out_dir / (stem of the recording's file name + ".BirdNET.results.csv")
std::filesystem::path result_name(const std::filesystem::path& out_dir, const std::filesystem::path& audio);

// Whether the recording has a result file: a regular file at its result
// name, links followed. A folder, a pipe or a dangling link there is none.
bool has_result(const std::filesystem::path& out_dir, const std::filesystem::path& recording);

}  // namespace korvel::bn3
