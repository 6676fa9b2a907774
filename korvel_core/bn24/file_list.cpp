#include "file_list.hpp"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <system_error>

#include <utf8.h>

namespace korvel::bn24 {

namespace {

constexpr std::string_view BYTE_ORDER_MARK = "\xEF\xBB\xBF";

// Lines end in LF, CR LF or CR, as with universal newlines; the other Unicode
// line separators are not line ends here (they are trimmed as white space).
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\n' && text[i] != '\r') continue;
    lines.push_back(text.substr(start, i - start));
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
    start = i + 1;
  }
  if (start < text.size()) lines.push_back(text.substr(start));
  return lines;
}

}  // namespace

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

std::string_view trim_white_space(std::string_view utf8) {
  auto begin = utf8.begin();
  auto end = utf8.end();
  while (begin != end) {
    auto next = begin;
    if (!is_white_space(utf8::unchecked::next(next))) break;
    begin = next;
  }
  while (end != begin) {
    auto previous = end;
    if (!is_white_space(utf8::unchecked::prior(previous))) break;
    end = previous;
  }
  return {begin, end};
}

// Hand-written because std::filesystem::path::lexically_normal keeps a
// trailing separator and folds "//" at the start, both of which differ here.
std::string normalise_lexically(std::string_view path) {
  std::size_t leading = path.find_first_not_of('/');
  if (leading == std::string_view::npos) leading = path.size();
  const std::string root = leading == 0 ? "" : leading == 2 ? "//" : "/";

  std::vector<std::string_view> parts;
  std::size_t pos = leading;
  while (pos < path.size()) {
    std::size_t stop = path.find('/', pos);
    if (stop == std::string_view::npos) stop = path.size();
    std::string_view part = path.substr(pos, stop - pos);
    pos = stop + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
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
  if (auto bad = utf8::find_invalid(text.begin(), text.end()); bad != text.end()) {
    throw std::runtime_error("not valid UTF-8 at byte " + std::to_string(bad - text.begin()));
  }
  if (text.starts_with(BYTE_ORDER_MARK)) text.remove_prefix(BYTE_ORDER_MARK.size());

  std::vector<std::string> entries;
  for (std::string_view line : split_lines(text)) {
    std::string_view entry = trim_white_space(line);
    if (!entry.empty()) entries.push_back(normalise_lexically(entry));
  }
  return entries;
}

std::vector<std::string> read_file_list(const std::filesystem::path& path) {
  auto fail = [&](const std::string& why) {
    return std::runtime_error("file list " + path.string() + ": " + why);
  };
  std::error_code ec;
  // A folder opens for reading on Linux and then reads as nothing, which
  // would pass for an empty list.
  if (std::filesystem::is_directory(path, ec)) throw fail(std::strerror(EISDIR));
  std::ifstream in(path, std::ios::binary);
  if (!in) throw fail(std::strerror(errno));
  std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (in.bad()) throw fail("read error");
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
