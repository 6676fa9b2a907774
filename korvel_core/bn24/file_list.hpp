// The file list that the host hands to bn24, and the choice of recordings that
// the analyser gets from it. Plain functions over UTF-8 text; nothing here
// touches Python.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace korvel::bn24 {

// The path text tidied without touching the file system: repeated separators
// become one (exactly two leading ones stay two), "." components go, a
// component and a following ".." go together, ".." right after the root goes,
// leading ".." of a relative path stay, no trailing separator, "." for empty.
std::string normalise_lexically(std::string_view path);

// The listed entries of file-list text: one path per line (LF, CR LF or CR),
// a leading byte-order mark skipped, each line trimmed, blank lines dropped,
// every entry normalised. Throws std::runtime_error when the text is not valid
// UTF-8.
std::vector<std::string> parse_file_list(std::string_view text);

// parse_file_list over the file at `path`. Throws std::runtime_error naming
// the file when it can't be read (a folder included) or is not valid UTF-8.
std::vector<std::string> read_file_list(const std::filesystem::path& path);

// The entries that name an existing regular file (links followed), in list
// order; repeats stay. Any other entry is passed to `report` at once as
// "Not found, skipped: {entry}".
std::vector<std::string> select_recordings(const std::vector<std::string>& entries,
                                           const std::function<void(const std::string&)>& report);

}  // namespace korvel::bn24
