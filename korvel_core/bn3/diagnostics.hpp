// Explaining a failed prediction, and the memory line printed before loading.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bn3_shared/console.hpp"

namespace korvel::bn3 {

// Case-insensitive; may match anywhere in a line.
inline constexpr std::string_view FAILURE_MARK =
    "encountered an exception|callback raised|Error during inference|exceeds|died|Traceback";

// "Memory: {T} GB, {A} GB free", or "" when the figures can't be had.
std::string memory_line();
// The same line from the text of /proc/meminfo ("" when a figure is missing).
std::string memory_line_from_meminfo(std::string_view meminfo);
// The same line from the two figures in bytes.
std::string memory_line_from_bytes(double total, double available);

// Whether a line is failure-marked: one of FAILURE_MARK's alternatives occurs
// in it, letter case ignored.
bool is_failure_marked(std::string_view line);

// The non-blank lines of a log file's text, split at the log's line
// boundaries, invalid bytes as U+FFFD, trailing white space removed.
std::vector<std::string> log_lines(std::string_view bytes);

// The log path named by "check the logs: <path>.log" in a failure text.
std::optional<std::string> log_reference(std::string_view failure_text);

// What the log reader does between two reads that found nothing: the library
// may still be writing its log when the failure reaches us. Sleeps 0.1 s;
// tests give one that doesn't.
using Pause = std::function<void()>;
void pause_before_reading_again();
// Reads of a log that yields nothing before the reader gives up, each
// followed by a pause.
inline constexpr int LOG_READ_ATTEMPTS = 20;
// Lines of the excerpt at the most.
inline constexpr int LOG_EXCERPT_LINES = 60;

// An excerpt of the library's log named in `failure_text`, waiting briefly for
// the file to appear.
std::vector<std::string> library_log(std::string_view failure_text, int keep = LOG_EXCERPT_LINES,
                                     const Pause& pause = pause_before_reading_again);

// Prints "BirdNET V3.0 stopped: {err}" and the log excerpt.
void explain(const Console& console, std::string_view failure_text, const Pause& pause = pause_before_reading_again);

}  // namespace korvel::bn3
