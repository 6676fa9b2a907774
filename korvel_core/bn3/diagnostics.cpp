/*
 * Turns a failed prediction into console lines and builds the memory line printed before the model
 * loads. For a failure, explain prints the error text, library_log takes a log path out of that
 * text and rereads the file until it yields lines, and the excerpt starts at the first
 * failure-marked line or, without one, is the log's tail. The memory figures come from
 * /proc/meminfo. Missing figures or an unreadable log give an empty string or list, on which the
 * caller prints nothing more. The only state kept between calls is the list of lower-cased marks.
 */
#include "bn3/diagnostics.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <exception>
#include <system_error>
#include <thread>

#include "bn3_shared/fixed_point.hpp"
#include "common/read_file.hpp"
#include "common/text_lines.hpp"
#include "common/utf8.hpp"

namespace korvel::bn3 {

namespace {

constexpr double MEMORY_UNIT = 1073741824.0;
constexpr auto PAUSE = std::chrono::milliseconds(100);
constexpr std::string_view CUT_MARKER = "Stack (most recent";
constexpr std::string_view LOG_PREFIX = "check the logs: ";
constexpr std::string_view LOG_SUFFIX = ".log";

// The marks are plain words, so lower-casing both sides with the same Unicode
// mapping ignores letter case without a regular-expression engine.
const std::vector<std::string>& lower_failure_marks() {
  // Split once, on the first call. An empty alternative, as from a doubled or trailing bar, would
  // be found in every line and mark them all.
  static const std::vector<std::string> marks = [] {
    std::vector<std::string> out;
    std::string_view rest = FAILURE_MARK;
    for (;;) {
      const std::size_t bar = rest.find('|');
      out.push_back(common::to_lower(rest.substr(0, bar)));
      if (bar == std::string_view::npos) return out;
      rest.remove_prefix(bar + 1);
    }
  }();
  return marks;
}

std::optional<std::uint64_t> meminfo_kib(std::string_view meminfo, std::string_view key) {
  for (std::size_t pos = 0; pos < meminfo.size();) {
    // A last line without a line feed ends at the end of the text.
    const std::size_t end = std::min(meminfo.find('\n', pos), meminfo.size());
    std::string_view line = meminfo.substr(pos, end - pos);
    pos = end + 1;
    // The colon must follow the key directly, so a longer name that merely begins with the key is
    // passed over.
    if (!line.starts_with(key) || !line.substr(key.size()).starts_with(':')) continue;
    line = common::trim(line.substr(key.size() + 1));
    std::uint64_t value = 0;
    const auto [next, ec] = std::from_chars(line.data(), line.data() + line.size(), value);
    // from_chars stops at the first non-digit: "16384 kB" gives 16384 and leaves " kB". Any other
    // unit or a number out of range yields no figure.
    if (ec != std::errc{} || common::trim(std::string_view(next, line.data() + line.size() - next)) != "kB")
      return std::nullopt;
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
  // The kB of /proc/meminfo are units of 1024 bytes.
  return memory_line_from_bytes(static_cast<double>(*total) * 1024.0, static_cast<double>(*available) * 1024.0);
}

std::string memory_line() {
  try {
    return memory_line_from_meminfo(common::read_file("/proc/meminfo"));
  } catch (const std::exception&) {
    return "";
  }
}

bool is_failure_marked(std::string_view line) {
  const std::string lower = common::to_lower(line);
  return std::ranges::any_of(lower_failure_marks(),
                             [&](const std::string& mark) { return lower.find(mark) != std::string::npos; });
}

std::optional<std::string> log_reference(std::string_view failure_text) {
  // Of each occurrence of the prefix, in order: the shortest stretch of the
  // same line that has at least one character and then ends in ".log".
  for (std::size_t at = failure_text.find(LOG_PREFIX); at != std::string_view::npos;
       at = failure_text.find(LOG_PREFIX, at + 1)) {
    const std::string_view after = failure_text.substr(at + LOG_PREFIX.size());
    const std::string_view line = after.substr(0, common::find_line_break(after));
    if (line.empty()) continue;
    // Searching from index 1 keeps a bare ".log" from counting as a path; "/tmp/a.log.log" gives
    // "/tmp/a.log".
    const std::size_t dot = line.find(LOG_SUFFIX, 1);
    if (dot != std::string_view::npos) return std::string(line.substr(0, dot + LOG_SUFFIX.size()));
  }
  return std::nullopt;
}

std::vector<std::string> log_lines(std::string_view bytes) {
  const std::string text = common::utf8_lossy(bytes);
  std::vector<std::string> lines;
  for (const std::string_view line : common::split_lines(text)) {
    if (!common::trim(line).empty()) lines.emplace_back(common::trim_end(line));
  }
  return lines;
}

void pause_before_reading_again() { std::this_thread::sleep_for(PAUSE); }

std::vector<std::string> library_log(std::string_view failure_text, int keep, const Pause& pause) {
  const auto reference = log_reference(failure_text);
  if (!reference) return {};
  const std::string path(common::trim(*reference));

  std::vector<std::string> lines;
  // With the default pause, a log that never yields a line costs about two seconds, as the last
  // read is followed by a pause too.
  for (int attempt = 0; attempt < LOG_READ_ATTEMPTS; ++attempt) {
    try {
      lines = log_lines(common::read_file(path));
    } catch (const std::system_error&) {
      lines.clear();
    }
    if (!lines.empty()) break;
    pause();
  }

  const std::size_t count = lines.size();
  // A negative keep becomes 0 before the cast, which would otherwise make it a huge limit.
  const std::size_t limit = keep > 0 ? static_cast<std::size_t>(keep) : 0;
  const auto marked = std::ranges::find_if(lines, is_failure_marked);
  const std::size_t first =
      marked != lines.end() ? static_cast<std::size_t>(marked - lines.begin()) : count - std::min(count, limit);
  const std::size_t last = std::min(count, first + limit);
  std::vector<std::string> excerpt(lines.begin() + static_cast<std::ptrdiff_t>(first),
                                   lines.begin() + static_cast<std::ptrdiff_t>(last));
  const auto cut = std::ranges::find_if(excerpt, [](const std::string& ln) { return ln.starts_with(CUT_MARKER); });
  // Without a marker line, cut is the end and nothing is erased; a marker in first place leaves
  // the excerpt empty.
  excerpt.erase(cut, excerpt.end());
  return excerpt;
}

void explain(const Console& console, std::string_view failure_text, const Pause& pause) {
  // Printed before the log is read, so the failure shows at once even if the log keeps the reader
  // waiting.
  console.print_line(std::string(model::MODEL_NAME) + " stopped: " + std::string(failure_text));
  const std::vector<std::string> detail = library_log(failure_text, LOG_EXCERPT_LINES, pause);
  if (detail.empty()) return;
  console.print_line("--- from the BirdNET library's own log ---");
  for (const std::string& ln : detail) console.print_line(ln);
  console.print_line("---");
}

}  // namespace korvel::bn3
