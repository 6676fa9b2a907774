// The console a command writes to. The host reads standard output line by
// line, so every line is written whole, at once; the process's console is
// made by the entry and handed to the commands, and tests give one that
// writes into strings.
#pragma once

#include <atomic>
#include <functional>
#include <string>
#include <string_view>

#include "model_library.hpp"

namespace korvel::bn3 {

class Console {
 public:
  // Takes finished text (a line with its line end, or a block of lines) and
  // writes it at once: text from different threads never mixes.
  using Sink = std::function<void(std::string_view)>;

  Console(Sink out, Sink err) : out_(std::move(out)), err_(std::move(err)) {}
  Console(const Console&) = delete;
  Console& operator=(const Console&) = delete;

  // The process's standard output and standard error: each write under the
  // stream's own lock, then flushed. Made first thing in main: descriptors 0
  // to 2 that the host left closed are opened on /dev/null here, before the
  // process opens anything, so that no file of ours can take one of their
  // numbers and receive console lines.
  static Console standard_streams();

  // Writes `line` and a line end to the output. Control characters in it are
  // shown escaped (common::escape_controls), so that one console line is
  // always one event whatever a file name holds.
  void print_line(std::string_view line) const { out_(console_line(line)); }
  // The same on the error side (failure reports, usage errors).
  void print_error_line(std::string_view line) const { err_(console_line(line)); }
  // Text of our own (help, usage) as it is, line ends included.
  void print_text(std::string_view text) const { out_(text); }
  void print_error_text(std::string_view text) const { err_(text); }

  // Where the model library's progress lines and notes go: the error side,
  // a line each, so that standard output keeps the lines the host parses.
  // This console must outlive the library that holds the sink.
  model::MessageSink library_messages() const {
    return [this](model::MessageKind, std::string_view line) { print_error_line(line); };
  }

  // From now on, bytes that are not valid UTF-8 are written as '?' instead of
  // escaped as \xNN. Paths are bytes on Linux, so a file name in another
  // encoding must not reach the host as broken UTF-8.
  void switch_to_utf8() { utf8_only_.store(true); }

 private:
  std::string console_line(std::string_view line) const;

  Sink out_;
  Sink err_;
  // Set once after option parsing; read by any thread that prints.
  std::atomic<bool> utf8_only_{false};
};

}  // namespace korvel::bn3
