// The entry of bn3: option parsing, the choice of the command, SIGTERM and
// SIGINT, and the end of the process.
#include "cli.hpp"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <array>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string_view>
#include <thread>

#include "console.hpp"

namespace korvel::bn3 {

namespace {

constexpr std::string_view PROGRAM = "bn3";
constexpr std::string_view DESCRIPTION = "BirdNET V3.0 for Korvel";

// ---------------------------------------------------------------------------
// Option table
//
// The parser is written by hand: the host relies on exact rules (unique
// long-option prefixes, "-t8", negative numbers as values, the last value
// winning, which mistakes are usage errors) that no C++ option library
// reproduces as a whole.

struct HelpOption {};
using Field = std::variant<HelpOption, std::optional<std::string> Options::*, double Options::*,
                           std::optional<double> Options::*, int Options::*, bool Options::*>;

struct Declared {
  std::string_view short_name;  // empty when the option has none
  std::string_view long_name;
  Field field;
  std::string_view help;
};

// In declaration order, which is also the order of the usage summary and of
// the candidates named in an "ambiguous option" message.
const std::array<Declared, 17> OPTIONS{{
    {"-h", "--help", HelpOption{}, "show this help message and exit"},
    {"-o", "--output", &Options::output, "folder that receives the result files"},
    {"", "--min_conf", &Options::min_conf, "confidence threshold for detections (default: 0.1)"},
    {"", "--overlap", &Options::overlap,
     "overlap of consecutive analysis windows in seconds, at least 0 and below 3 (default: 0.0)"},
    {"", "--fmin", &Options::fmin, "lower edge of the band-pass filter in Hz (default: 0)"},
    {"", "--fmax", &Options::fmax, "upper edge of the band-pass filter in Hz (default: 15000)"},
    {"", "--audio_speed", &Options::audio_speed, "speed factor for the audio (default: 1.0)"},
    {"-t", "--threads", &Options::threads, "number of parallel workers (default: 4)"},
    {"-b", "--batch_size", &Options::batch_size, "inference batch size (default: 1)"},
    {"", "--skip_existing_results", &Options::skip_existing_results,
     "leave out recordings whose result file already exists"},
    {"", "--species_list", &Options::species_list,
     "write the species expected at --lat/--lon to this file instead of analysing"},
    {"", "--lat", &Options::lat, "latitude of the place in degrees"},
    {"", "--lon", &Options::lon, "longitude of the place in degrees"},
    {"", "--week", &Options::week, "week of the year; -1 for no particular week (default: -1)"},
    {"", "--sf_thresh", &Options::sf_thresh, "minimum confidence for the species list (default: 0.03)"},
    {"", "--taxonomy", &Options::taxonomy,
     "write the acoustic model's taxonomy to this file instead of analysing"},
    {"", "--file_list", &Options::file_list, "text file listing the recordings to analyse, one per line"},
}};

constexpr std::string_view INPUT_NAME = "input";
constexpr std::string_view INPUT_HELP = "folder or audio file to analyse";

bool is_help(const Declared& option) { return std::holds_alternative<HelpOption>(option.field); }
bool is_flag(const Declared& option) {
  return is_help(option) || std::holds_alternative<bool Options::*>(option.field);
}

std::string metavar(const Declared& option) {
  std::string name(option.long_name.substr(2));
  std::transform(name.begin(), name.end(), name.begin(),
                 [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; });
  return name;
}

// "-t/--threads", as parser messages name an option.
std::string display_name(const Declared& option) {
  return option.short_name.empty() ? std::string(option.long_name)
                                 : std::string(option.short_name) + "/" + std::string(option.long_name);
}

// ---------------------------------------------------------------------------
// Value conversion

// Thrown inside the parser and turned into a UsageError at its boundary.
struct ParseFailure {
  std::string message;
};

std::string_view trim_ascii_space(std::string_view text) {
  constexpr std::string_view space = " \t\n\v\f\r";
  const auto first = text.find_first_not_of(space);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(space) - first + 1);
}

// Accepts what a user writes for a number: surrounding blanks and a leading
// '+' are allowed.
std::string_view strip_plus(std::string_view text) {
  if (text.size() > 1 && text[0] == '+' && text[1] != '-' && text[1] != '+') text.remove_prefix(1);
  return text;
}

int to_integer(const Declared& option, const std::string& raw) {
  const std::string_view text = strip_plus(trim_ascii_space(raw));
  int value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error == std::errc::result_out_of_range && end == text.data() + text.size()) {
    throw ParseFailure{"argument " + display_name(option) + ": int value out of range: '" + raw + "'"};
  }
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) {
    throw ParseFailure{"argument " + display_name(option) + ": invalid int value: '" + raw + "'"};
  }
  return value;
}

std::optional<double> parse_decimal(std::string_view raw) {
  const std::string_view text = strip_plus(trim_ascii_space(raw));
  // from_chars also reads "nan(...)", which no user means.
  if (text.empty() || text.find('(') != std::string_view::npos) return std::nullopt;
  double value = 0.0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (end != text.data() + text.size()) return std::nullopt;
  if (error == std::errc::result_out_of_range) {
    // Too large or too small to represent: round to infinity or zero.
    return std::strtod(std::string(text).c_str(), nullptr);
  }
  if (error != std::errc()) return std::nullopt;
  return value;
}

double to_decimal(const Declared& option, const std::string& raw) {
  const std::optional<double> value = parse_decimal(raw);
  if (!value) throw ParseFailure{"argument " + display_name(option) + ": invalid float value: '" + raw + "'"};
  return *value;
}

void assign(Options& options, const Declared& option, const std::string& raw) {
  std::visit(
      [&](auto member) {
        using Member = decltype(member);
        if constexpr (std::is_same_v<Member, std::optional<std::string> Options::*>) {
          options.*member = raw;
        } else if constexpr (std::is_same_v<Member, double Options::*> ||
                             std::is_same_v<Member, std::optional<double> Options::*>) {
          options.*member = to_decimal(option, raw);
        } else if constexpr (std::is_same_v<Member, int Options::*>) {
          options.*member = to_integer(option, raw);
        }
      },
      option.field);
}

// ---------------------------------------------------------------------------
// Parsing

struct Positional {};
struct Separator {};  // "--": everything after it is positional
struct Unknown {};
struct Matched {
  const Declared* option = nullptr;
  std::optional<std::string> explicit_value;
};
using Token = std::variant<Positional, Separator, Unknown, Matched>;

// "-5", "-.5", "-71.5", "-1e3": values, not options.
bool looks_like_negative_number(std::string_view arg) {
  if (arg.size() < 2 || arg[0] != '-') return false;
  const bool starts_numeric =
      (arg[1] >= '0' && arg[1] <= '9') || (arg[1] == '.' && arg.size() > 2 && arg[2] >= '0' && arg[2] <= '9');
  return starts_numeric && parse_decimal(arg).has_value();
}

const Declared* find_exact(std::string_view name) {
  for (const Declared& option : OPTIONS) {
    if (name == option.short_name || name == option.long_name) return &option;
  }
  return nullptr;
}

Token classify(const std::string& arg) {
  if (arg.empty() || arg[0] != '-') return Positional{};
  if (const Declared* option = find_exact(arg)) return Matched{option, std::nullopt};
  if (arg.size() == 1) return Positional{};  // "-" names standard input by convention
  if (const auto equals = arg.find('='); equals != std::string::npos) {
    if (const Declared* option = find_exact(std::string_view(arg).substr(0, equals))) {
      return Matched{option, arg.substr(equals + 1)};
    }
  }

  struct Candidate {
    const Declared* option;
    std::string_view name;
    std::optional<std::string> explicit_value;
  };
  std::vector<Candidate> candidates;
  if (arg[1] == '-') {
    // A long option by any prefix of its name, the value after '='.
    const auto equals = arg.find('=');
    const std::string_view prefix = std::string_view(arg).substr(0, equals);
    const std::optional<std::string> value =
        equals == std::string::npos ? std::nullopt : std::optional<std::string>(arg.substr(equals + 1));
    for (const Declared& option : OPTIONS) {
      if (option.long_name.starts_with(prefix)) candidates.push_back({&option, option.long_name, value});
    }
  } else {
    // A short option with its value joined: "-t8", "-ofolder".
    const std::string_view short_prefix = std::string_view(arg).substr(0, 2);
    for (const Declared& option : OPTIONS) {
      if (!option.short_name.empty() && option.short_name == short_prefix) {
        candidates.push_back({&option, option.short_name, arg.substr(2)});
      }
    }
  }

  if (candidates.size() > 1) {
    std::string names;
    for (const Candidate& candidate : candidates) {
      if (!names.empty()) names += ", ";
      names += candidate.name;
    }
    throw ParseFailure{"ambiguous option: " + arg + " could match " + names};
  }
  if (candidates.size() == 1) return Matched{candidates.front().option, candidates.front().explicit_value};
  if (looks_like_negative_number(arg)) return Positional{};
  // An argument with a blank in it is a value (a file name), not a mistyped option.
  if (arg.find(' ') != std::string::npos) return Positional{};
  return Unknown{};
}

template <class... Ts>
struct Overloaded : Ts... {
  using Ts::operator()...;
};

ParseResult parse_or_throw(const std::vector<std::string>& arguments) {
  // Every argument is classified before any is used, so an ambiguous option
  // is reported even when help comes first.
  std::vector<Token> tokens;
  bool separated = false;
  for (const std::string& arg : arguments) {
    if (!separated && arg == "--") {
      tokens.emplace_back(Separator{});
      separated = true;
    } else {
      tokens.push_back(separated ? Token(Positional{}) : classify(arg));
    }
  }

  Options options;
  bool input_taken = false;
  std::vector<std::string> unrecognized;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const std::string& arg = arguments[i];
    const bool help = std::visit(
        Overloaded{
            [](const Separator&) { return false; },
            [&](const Positional&) {
              if (input_taken) {
                unrecognized.push_back(arg);
              } else {
                options.input = arg;
                input_taken = true;
              }
              return false;
            },
            [&](const Unknown&) {
              unrecognized.push_back(arg);
              return false;
            },
            [&](const Matched& match) {
              const Declared& option = *match.option;
              if (is_flag(option)) {
                if (match.explicit_value) {
                  throw ParseFailure{"argument " + display_name(option) + ": ignored explicit argument '" +
                                     *match.explicit_value + "'"};
                }
                if (is_help(option)) return true;
                options.*std::get<bool Options::*>(option.field) = true;
                return false;
              }
              if (match.explicit_value) {
                assign(options, option, *match.explicit_value);
              } else if (i + 1 < arguments.size() && std::holds_alternative<Positional>(tokens[i + 1])) {
                ++i;
                assign(options, option, arguments[i]);
              } else {
                throw ParseFailure{"argument " + display_name(option) + ": expected one argument"};
              }
              return false;
            },
        },
        tokens[i]);
    if (help) return HelpRequested{};
  }

  if (!unrecognized.empty()) {
    std::string message = "unrecognized arguments:";
    for (const std::string& arg : unrecognized) message += " " + arg;
    throw ParseFailure{message};
  }
  return options;
}

// ---------------------------------------------------------------------------
// Usage and help text

constexpr std::size_t TEXT_WIDTH = 79;
constexpr std::size_t HELP_COLUMN = 24;

// `words` in lines of at most TEXT_WIDTH characters, the first starting at
// `first_column`, the others indented by `indent`; a long word overflows
// rather than breaks.
std::string wrap(const std::vector<std::string>& words, std::size_t first_column, std::size_t indent) {
  std::string out;
  std::size_t column = first_column;
  bool line_empty = true;
  for (const std::string& word : words) {
    if (!line_empty && column + 1 + word.size() > TEXT_WIDTH) {
      out += '\n';
      out.append(indent, ' ');
      column = indent;
      line_empty = true;
    }
    if (!line_empty) {
      out += ' ';
      ++column;
    }
    out += word;
    column += word.size();
    line_empty = false;
  }
  return out;
}

std::vector<std::string> split_words(std::string_view text) {
  std::vector<std::string> words;
  std::istringstream in{std::string(text)};
  for (std::string word; in >> word;) words.push_back(word);
  return words;
}

std::string option_list_entry(const std::string& invocation, std::string_view help) {
  std::string entry = "  " + invocation;
  if (entry.size() + 2 <= HELP_COLUMN) {
    entry.append(HELP_COLUMN - entry.size(), ' ');
  } else {
    entry += '\n';
    entry.append(HELP_COLUMN, ' ');
  }
  return entry + wrap(split_words(help), HELP_COLUMN, HELP_COLUMN) + "\n";
}

std::string invocation(const Declared& option) {
  const std::string value = is_flag(option) ? "" : " " + metavar(option);
  std::string text;
  if (!option.short_name.empty()) text = std::string(option.short_name) + value + ", ";
  return text + std::string(option.long_name) + value;
}

// ---------------------------------------------------------------------------
// Process control
//
// SIGTERM and SIGINT are blocked in every thread from the start of `run` and
// taken by one thread with sigwait, so the stop procedure (listing processes,
// waiting, printing) runs in ordinary thread context, never in a handler.

enum Phase : int { parsing, armed, stopping, ending };

// Which end the process takes: a stop claims it from the signal thread, the
// normal end from the main thread; whichever claims first wins, the other
// gives way. Process-wide by nature.
std::atomic<int> phase{parsing};

bool claim_end() {
  int current = phase.load();
  while (current == parsing || current == armed) {
    if (phase.compare_exchange_weak(current, ending)) return true;
  }
  return false;
}

bool stop_in_progress() { return phase.load() == stopping; }

// The stop procedure owns the end of the process; the caller waits for it.
[[noreturn]] void wait_for_stop() {
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

sigset_t stop_signals() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  return signals;
}

void set_default_action(int signal_number) {
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  sigaction(signal_number, &action, nullptr);
}

bool inherited_as_ignored(int signal_number) {
  struct sigaction action {};
  return sigaction(signal_number, nullptr, &action) == 0 && action.sa_handler == SIG_IGN;
}

// How long the stop waits for standard output's lock before it writes around
// the stream, and how long for "Cancelled" to get through at all.
constexpr auto STDOUT_LOCK_WAIT = std::chrono::milliseconds(100);
constexpr auto CANCELLED_WAIT = std::chrono::milliseconds(500);

void write_all_to_stdout(std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(STDOUT_FILENO, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Writes "Cancelled". A thread that prints holds standard output's lock for a
// moment; taken, the lock is never released, so no line follows "Cancelled".
// But a thread blocked on a pipe the host no longer reads holds it for good,
// and then the line goes straight to the descriptor.
void write_cancelled() {
  const auto give_up = std::chrono::steady_clock::now() + STDOUT_LOCK_WAIT;
  while (ftrylockfile(stdout) != 0) {
    if (std::chrono::steady_clock::now() >= give_up) return write_all_to_stdout("Cancelled\n");
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  print_line("Cancelled");
}

[[noreturn]] void print_cancelled_and_end() {
  // Any write may block for as long as the host doesn't read, so the line is
  // written on a thread of its own and the process ends when it is through or
  // its time is up, whatever standard output does.
  try {
    const auto written = std::make_shared<std::atomic<bool>>(false);
    std::thread([written] {
      write_cancelled();
      written->store(true);
    }).detach();
    const auto give_up = std::chrono::steady_clock::now() + CANCELLED_WAIT;
    while (!written->load() && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  } catch (...) {
    // No thread to be had: end without the line rather than risk hanging.
  }
  std::_Exit(130);
}

struct ProcessEntry {
  pid_t pid = 0;
  pid_t parent = 0;
  char state = '?';
  unsigned long long start_time = 0;  // tells a reused pid apart
};

std::optional<ProcessEntry> read_process(pid_t pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
  if (!file) return std::nullopt;
  const std::string text{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
  // The command name in parentheses may hold any character, ')' included.
  const auto name_end = text.rfind(')');
  if (name_end == std::string::npos || name_end + 2 > text.size()) return std::nullopt;
  std::istringstream fields(text.substr(name_end + 2));
  ProcessEntry entry;
  entry.pid = pid;
  long long parent = 0;
  fields >> entry.state >> parent;
  std::string skipped;
  for (int field = 5; field <= 21; ++field) fields >> skipped;  // pgrp .. itrealvalue
  fields >> entry.start_time;
  if (!fields) return std::nullopt;
  entry.parent = static_cast<pid_t>(parent);
  return entry;
}

std::vector<ProcessEntry> descendant_entries(pid_t root) {
  std::multimap<pid_t, ProcessEntry> children_by_parent;
  std::error_code error;
  for (std::filesystem::directory_iterator it("/proc", error), end; !error && it != end; it.increment(error)) {
    const std::string name = it->path().filename().string();
    if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      continue;
    }
    pid_t pid = 0;
    if (std::from_chars(name.data(), name.data() + name.size(), pid).ec != std::errc()) continue;
    if (const std::optional<ProcessEntry> entry = read_process(pid)) children_by_parent.emplace(entry->parent, *entry);
  }

  // Breadth first: children, then grandchildren, and so on.
  std::vector<ProcessEntry> found;
  std::deque<pid_t> parents{root};
  while (!parents.empty()) {
    const auto [first, last] = children_by_parent.equal_range(parents.front());
    parents.pop_front();
    for (auto it = first; it != last; ++it) {
      found.push_back(it->second);
      parents.push_back(it->second.pid);
    }
  }
  return found;
}

bool has_ended(const ProcessEntry& listed) {
  const std::optional<ProcessEntry> now = read_process(listed.pid);
  return !now || now->start_time != listed.start_time || now->state == 'Z' || now->state == 'X';
}

[[noreturn]] void stop() {
  try {
    const std::vector<ProcessEntry> descendants = descendant_entries(getpid());
    for (const ProcessEntry& process : descendants) kill(process.pid, SIGKILL);
    // They need not be our children, so they are polled rather than reaped.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    std::vector<ProcessEntry> running = descendants;
    while (!running.empty() && std::chrono::steady_clock::now() < deadline) {
      std::erase_if(running, has_ended);
      if (!running.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  } catch (...) {
    // Cancellation ends the same way whatever failed above.
  }
  print_cancelled_and_end();
}

void on_signal(int signal_number, bool sigint_ignored, bool sigterm_ignored) {
  int current = phase.load();
  for (;;) {
    if (current == armed) {
      if (phase.compare_exchange_weak(current, stopping)) stop();
    } else if (current == parsing) {
      if (signal_number == SIGTERM) {
        if (sigterm_ignored) return;
        // Before the stop is armed SIGTERM ends the process as it would by
        // default: raised again on this thread, unblocked here.
        set_default_action(SIGTERM);
        sigset_t only;
        sigemptyset(&only);
        sigaddset(&only, SIGTERM);
        pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
        raise(SIGTERM);
        std::_Exit(128 + SIGTERM);
      }
      if (sigint_ignored) return;
      // An interrupt during parsing: nothing has been started, nothing to kill.
      if (phase.compare_exchange_weak(current, stopping)) print_cancelled_and_end();
    } else {
      return;  // the process is already on its way out
    }
  }
}

void watch_signals(bool sigint_ignored, bool sigterm_ignored) {
  // "Cancelled" written into a closed pipe must fail quietly here, not end
  // the process by SIGPIPE before the status 130.
  sigset_t pipe_signal;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);

  const sigset_t signals = stop_signals();
  for (;;) {
    int signal_number = 0;
    if (sigwait(&signals, &signal_number) == 0) on_signal(signal_number, sigint_ignored, sigterm_ignored);
  }
}

[[noreturn]] void exit_normally(int status) {
  std::fflush(stdout);
  std::fflush(stderr);
  if (!claim_end()) wait_for_stop();
  std::exit(status);
}

[[noreturn]] void report_usage_error(const std::string& message) {
  std::fflush(stdout);
  const std::string text = usage_text() + std::string(PROGRAM) + ": error: " + message + "\n";
  std::fwrite(text.data(), 1, text.size(), stderr);
  exit_normally(2);
}

std::string one_line(std::string text) {
  std::replace_if(text.begin(), text.end(), [](char c) { return c == '\n' || c == '\r'; }, ' ');
  return text;
}

}  // namespace

// ---------------------------------------------------------------------------

ParseResult parse_arguments(const std::vector<std::string>& arguments) {
  try {
    return parse_or_throw(arguments);
  } catch (const ParseFailure& failure) {
    return UsageError{failure.message};
  }
}

std::variant<CommandChoice, UsageError> choose_command(const Options& args) {
  if (non_empty(args.taxonomy)) return CommandChoice::taxonomy;
  if (non_empty(args.species_list)) {
    // Absence is the test: 0 is a valid latitude and longitude.
    if (!args.lat || !args.lon) return UsageError{"--species_list needs --lat and --lon"};
    return CommandChoice::species_list;
  }
  if (!(non_empty(args.input) || non_empty(args.file_list)) || !non_empty(args.output)) {
    return UsageError{"INPUT and -o are required"};
  }
  // Written so that NaN fails too.
  if (!(args.overlap >= 0.0 && args.overlap < 3.0)) {
    return UsageError{"overlap must be 0-2.9 s (V3.0 uses 3 s windows)"};
  }
  return CommandChoice::analyse;
}

std::string usage_text() {
  std::vector<std::string> items;
  for (const Declared& option : OPTIONS) {
    const std::string_view name = option.short_name.empty() ? option.long_name : option.short_name;
    items.push_back("[" + std::string(name) + (is_flag(option) ? "" : " " + metavar(option)) + "]");
  }
  items.push_back("[" + std::string(INPUT_NAME) + "]");
  // Items stay whole: "[-o OUTPUT]" is never split across lines.
  const std::string lead = "usage: " + std::string(PROGRAM) + " ";
  const std::string out = lead + wrap(items, lead.size(), lead.size());
  return out + "\n";
}

std::string help_text() {
  std::string text = usage_text() + "\n" + std::string(DESCRIPTION) + "\n\npositional arguments:\n";
  text += option_list_entry(std::string(INPUT_NAME), INPUT_HELP);
  text += "\noptions:\n";
  for (const Declared& option : OPTIONS) text += option_list_entry(invocation(option), option.help);
  return text;
}

std::vector<pid_t> list_descendants(pid_t root) {
  std::vector<pid_t> pids;
  for (const ProcessEntry& entry : descendant_entries(root)) pids.push_back(entry.pid);
  return pids;
}

void start_signal_watch() {
  static std::once_flag started;
  std::call_once(started, [] {
    const sigset_t signals = stop_signals();
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    std::thread(watch_signals, inherited_as_ignored(SIGINT), inherited_as_ignored(SIGTERM)).detach();
  });
}

void arm_stop() {
  start_signal_watch();
  // The stop applies even where the parent had these signals ignored.
  set_default_action(SIGTERM);
  set_default_action(SIGINT);
  int expected = parsing;
  phase.compare_exchange_strong(expected, armed);
}

int main(const std::vector<std::string>& arguments, const Commands& commands) {
  const ParseResult parsed = parse_arguments(arguments);
  if (std::holds_alternative<HelpRequested>(parsed)) {
    const std::string text = help_text();
    std::fwrite(text.data(), 1, text.size(), stdout);
    exit_normally(0);
  }
  if (const auto* error = std::get_if<UsageError>(&parsed)) report_usage_error(error->message);
  const Options& args = std::get<Options>(parsed);

  switch_streams_to_utf8();
  arm_stop();

  const auto choice = choose_command(args);
  if (const auto* error = std::get_if<UsageError>(&choice)) report_usage_error(error->message);
  switch (std::get<CommandChoice>(choice)) {
    case CommandChoice::taxonomy:
      return commands.taxonomy(args);
    case CommandChoice::species_list:
      return commands.species_list(args);
    case CommandChoice::analyse:
      break;
  }
  return commands.analyse(args);
}

void run(int argc, char** argv, const Commands& commands) {
  int status = 1;
  try {
    start_signal_watch();
    const std::vector<std::string> arguments = argc > 1 ? std::vector<std::string>(argv + 1, argv + argc)
                                                        : std::vector<std::string>{};
    status = main(arguments, commands);
  } catch (const std::exception& failure) {
    // A command that fails because the stop killed its workers says nothing:
    // the stop ends the process.
    if (stop_in_progress()) wait_for_stop();
    print_error_line(std::string(PROGRAM) + ": error: " + one_line(failure.what()));
    status = 1;
  } catch (...) {
    if (stop_in_progress()) wait_for_stop();
    print_error_line(std::string(PROGRAM) + ": error: unknown failure");
    status = 1;
  }
  std::fflush(stdout);
  std::fflush(stderr);
  // No exit handlers, no static destructors, no waiting for the library's
  // threads.
  if (!claim_end()) wait_for_stop();
  std::_Exit(status);
}

}  // namespace korvel::bn3
