// Explaining a failed prediction, and the memory line printed before loading.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvel::bn3 {

// Case-insensitive; may match anywhere in a line.
inline constexpr std::string_view FAILURE_MARK =
    "encountered an exception|callback raised|Error during inference|exceeds|died|Traceback";

// "Memory: {T} GB, {A} GB free", or "" when the figures can't be had.
std::string memory_line();

// The log path named by "check the logs: <path>.log" in a failure text.
std::optional<std::string> log_reference(std::string_view failure_text);

// An excerpt of the library's log named in `failure_text`, waiting briefly for
// the file to appear.
std::vector<std::string> library_log(std::string_view failure_text, int keep = 60);

// Prints "BirdNET V3.0 stopped: {err}" and the log excerpt.
void explain(std::string_view failure_text);

}  // namespace korvel::bn3
