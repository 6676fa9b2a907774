#include "diagnostics.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <exception>
#include <system_error>
#include <thread>

#include "console.hpp"
#include "text.hpp"

namespace korvel::bn3 {

namespace {

constexpr double MEMORY_UNIT = 1073741824.0;
constexpr int READ_ATTEMPTS = 20;
constexpr auto PAUSE = std::chrono::milliseconds(100);
constexpr std::string_view CUT_MARKER = "Stack (most recent";
constexpr std::string_view LOG_PREFIX = "check the logs: ";
constexpr std::string_view LOG_SUFFIX = ".log";

// The marks are plain words, so lower-casing both sides with the same Unicode
// mapping ignores letter case without a regular-expression engine.
const std::vector<std::string>& lower_failure_marks() {
  static const std::vector<std::string> marks = [] {
    std::vector<std::string> out;
    std::string_view rest = FAILURE_MARK;
    for (;;) {
      const std::size_t bar = rest.find('|');
      out.push_back(to_lower(rest.substr(0, bar)));
      if (bar == std::string_view::npos) return out;
      rest.remove_prefix(bar + 1);
    }
  }();
  return marks;
}

bool is_line_boundary(char32_t c) {
  return c == '\n' || c == '\r' || c == 0x0B || c == 0x0C || c == 0x1C || c == 0x1D || c == 0x1E || c == 0x85 ||
         c == 0x2028 || c == 0x2029;
}

// Byte offset of the first line boundary in `text`, or its size.
std::size_t line_end(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const CodePoint cp = decode_utf8(text.substr(i));
    if (cp.valid && is_line_boundary(cp.value)) return i;
    i += cp.length;
  }
  return text.size();
}

std::optional<std::uint64_t> meminfo_kib(std::string_view meminfo, std::string_view key) {
  for (std::size_t pos = 0; pos < meminfo.size();) {
    const std::size_t end = std::min(meminfo.find('\n', pos), meminfo.size());
    std::string_view line = meminfo.substr(pos, end - pos);
    pos = end + 1;
    if (!line.starts_with(key) || !line.substr(key.size()).starts_with(':')) continue;
    line = trim(line.substr(key.size() + 1));
    std::uint64_t value = 0;
    const auto [next, ec] = std::from_chars(line.data(), line.data() + line.size(), value);
    if (ec != std::errc{} || trim(std::string_view(next, line.data() + line.size() - next)) != "kB") return std::nullopt;
    return value;
  }
  return std::nullopt;
}

}  // namespace

std::string memory_line_from_bytes(double total, double available) {
  return "Memory: " + fixed_point(total / MEMORY_UNIT, 0) + " GB, " + fixed_point(available / MEMORY_UNIT, 1) +
         " GB free";
}

std::string memory_line_from_meminfo(std::string_view meminfo) {
  const auto total = meminfo_kib(meminfo, "MemTotal");
  const auto available = meminfo_kib(meminfo, "MemAvailable");
  if (!total || !available) return "";
  return memory_line_from_bytes(static_cast<double>(*total) * 1024.0, static_cast<double>(*available) * 1024.0);
}

std::string memory_line() {
  try {
    return memory_line_from_meminfo(read_file_bytes("/proc/meminfo"));
  } catch (const std::exception&) {
    return "";
  }
}

bool is_failure_marked(std::string_view line) {
  const std::string lower = to_lower(line);
  return std::ranges::any_of(lower_failure_marks(),
                             [&](const std::string& mark) { return lower.find(mark) != std::string::npos; });
}

std::optional<std::string> log_reference(std::string_view failure_text) {
  // Of each occurrence of the prefix, in order: the shortest stretch of the
  // same line that has at least one character and then ends in ".log".
  for (std::size_t at = failure_text.find(LOG_PREFIX); at != std::string_view::npos;
       at = failure_text.find(LOG_PREFIX, at + 1)) {
    const std::string_view after = failure_text.substr(at + LOG_PREFIX.size());
    const std::string_view line = after.substr(0, line_end(after));
    if (line.empty()) continue;
    const std::size_t dot = line.find(LOG_SUFFIX, 1);
    if (dot != std::string_view::npos) return std::string(line.substr(0, dot + LOG_SUFFIX.size()));
  }
  return std::nullopt;
}

std::vector<std::string> log_lines(std::string_view bytes) {
  const std::string text = utf8_lossy(bytes);
  std::vector<std::string> lines;
  std::string_view rest = text;
  while (!rest.empty()) {
    const std::size_t end = line_end(rest);
    const std::string_view line = rest.substr(0, end);
    if (!trim(line).empty()) lines.emplace_back(trim_end(line));
    if (end == rest.size()) break;
    const std::size_t boundary = rest.substr(end).starts_with("\r\n") ? 2 : decode_utf8(rest.substr(end)).length;
    rest.remove_prefix(end + boundary);
  }
  return lines;
}

std::vector<std::string> library_log(std::string_view failure_text, int keep) {
  const auto reference = log_reference(failure_text);
  if (!reference) return {};
  const std::string path(trim(*reference));

  // The library may still be writing its log when the failure reaches us.
  std::vector<std::string> lines;
  for (int attempt = 0; attempt < READ_ATTEMPTS; ++attempt) {
    try {
      lines = log_lines(read_file_bytes(path));
    } catch (const std::system_error&) {
      lines.clear();
    }
    if (!lines.empty()) break;
    std::this_thread::sleep_for(PAUSE);
  }

  const std::size_t count = lines.size();
  const std::size_t limit = keep > 0 ? static_cast<std::size_t>(keep) : 0;
  const auto marked = std::ranges::find_if(lines, is_failure_marked);
  const std::size_t first = marked != lines.end() ? static_cast<std::size_t>(marked - lines.begin())
                                                  : count - std::min(count, limit);
  const std::size_t last = std::min(count, first + limit);
  std::vector<std::string> excerpt(lines.begin() + static_cast<std::ptrdiff_t>(first),
                                   lines.begin() + static_cast<std::ptrdiff_t>(last));
  const auto cut = std::ranges::find_if(excerpt, [](const std::string& ln) { return ln.starts_with(CUT_MARKER); });
  excerpt.erase(cut, excerpt.end());
  return excerpt;
}

void explain(std::string_view failure_text) {
  print_line("BirdNET V3.0 stopped: " + std::string(failure_text));
  const std::vector<std::string> detail = library_log(failure_text);
  if (detail.empty()) return;
  print_line("--- from the BirdNET library's own log ---");
  for (const std::string& ln : detail) print_line(ln);
  print_line("---");
}

}  // namespace korvel::bn3
