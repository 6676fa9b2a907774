/*
 * Turns file-list text into tidied path strings and picks out those that name regular files.
 * Reading passes the file's text to the parser, which checks the encoding before it splits entries
 * and tidies them as text alone; entries meet the disk only in the separate selection step. An
 * unreadable or badly encoded list throws, while a missing recording is reported and the rest go
 * on.
 */
#include "bn24/file_list.hpp"

#include <stdexcept>
#include <system_error>

#include "common/read_file.hpp"
#include "common/text_lines.hpp"
#include "common/utf8.hpp"

namespace korvel::bn24 {

// Hand-written because std::filesystem::path::lexically_normal keeps a
// trailing separator and folds "//" at the start, both of which differ here.
std::string normalise_lexically(std::string_view path) {
  std::size_t leading = path.find_first_not_of('/');
  if (leading == std::string_view::npos) leading = path.size();
  // Three or more leading slashes count as one: "///a" gives "/a", while "//a" keeps both.
  const std::string root = leading == 0 ? "" : leading == 2 ? "//" : "/";

  std::vector<std::string_view> parts;
  std::size_t pos = leading;
  while (pos < path.size()) {
    std::size_t stop = path.find('/', pos);
    if (stop == std::string_view::npos) stop = path.size();
    std::string_view part = path.substr(pos, stop - pos);
    // After the last part this is one past the end, which ends the loop before substr could throw.
    pos = stop + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // A kept ".." can't be cancelled by the next: "a/../../b" drops "a", then keeps "..", giving
      // "../b".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
        continue;
      }
      if (!root.empty()) continue;
    }
    parts.push_back(part);
  }

  std::string out = root;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += '/';
    out += parts[i];
  }
  return out.empty() ? "." : out;
}

std::vector<std::string> parse_file_list(std::string_view text) {
  if (const auto bad = common::find_invalid_utf8(text)) {
    throw std::runtime_error("not valid UTF-8 at byte " + std::to_string(*bad));
  }
  std::vector<std::string> entries;
  for (const std::string_view entry : common::list_entries(text)) entries.push_back(normalise_lexically(entry));
  return entries;
}

std::vector<std::string> read_file_list(const std::filesystem::path& path) {
  auto fail = [&](const std::string& why) { return std::runtime_error("file list " + path.string() + ": " + why); };
  std::string text;
  try {
    text = common::read_file(path);
  } catch (const std::system_error& e) {
    throw fail(e.code().message());
  }
  try {
    return parse_file_list(text);
  } catch (const std::runtime_error& e) {
    throw fail(e.what());
  }
}

std::vector<std::string> select_recordings(const std::vector<std::string>& entries,
                                           const std::function<void(const std::string&)>& report) {
  std::vector<std::string> files;
  for (const std::string& entry : entries) {
    // With ec passed, a failed lookup gives false instead of throwing, so one bad entry doesn't
    // end the loop.
    std::error_code ec;
    // A NUL would cut the name short at the system call and test another file.
    bool regular = entry.find('\0') == std::string::npos && std::filesystem::is_regular_file(entry, ec);
    if (!regular) {
      report("Not found, skipped: " + entry);
      continue;
    }
    files.push_back(entry);
  }
  return files;
}

}  // namespace korvel::bn24
