// The process around one of our programs: SIGTERM and SIGINT, the /proc
// walk and stop procedure, and the end of the process.
#include "bn3_shared/program_process.hpp"

#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string_view>
#include <thread>
#include <utility>

#include "bn3_shared/console.hpp"
#include "common/posix_io.hpp"
#include "common/temp_file.hpp"
#include "common/text_lines.hpp"

namespace korvel::bn3 {

namespace {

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
  struct sigaction action{};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  sigaction(signal_number, &action, nullptr);
}

bool inherited_as_ignored(int signal_number) {
  struct sigaction action{};
  return sigaction(signal_number, nullptr, &action) == 0 && action.sa_handler == SIG_IGN;
}

// How long the stop waits for standard output's lock before it writes around
// the stream, and how long for "Cancelled" to get through at all.
constexpr auto STDOUT_LOCK_WAIT = std::chrono::milliseconds(100);
constexpr auto CANCELLED_WAIT = std::chrono::milliseconds(500);

void write_all_to_stdout(std::string_view text) { (void)common::write_all(STDOUT_FILENO, text); }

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
  // Straight to the stream, not through the commands' console: the line is
  // ours, and the lock just taken must stay held.
  constexpr std::string_view CANCELLED = "Cancelled\n";
  std::fwrite(CANCELLED.data(), 1, CANCELLED.size(), stdout);
  std::fflush(stdout);
}

// What the watch was started with: how the process came by SIGINT and
// SIGTERM, and the libraries' part of a cancel.
struct Watch {
  bool sigint_ignored = false;
  bool sigterm_ignored = false;
  std::function<void()> on_cancel;
};

void run_on_cancel(const Watch& watch) noexcept {
  try {
    if (watch.on_cancel) watch.on_cancel();
  } catch (...) {
    // Cancellation ends the same way whatever a library's clean-up did.
  }
}

[[noreturn]] void print_cancelled_and_end(const Watch& watch) {
  // Before the line: a host that reads "Cancelled" finds no temporary file
  // of ours beside the ones published.
  common::remove_unpublished_temporaries();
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
  // Once more: a worker still running may have left something since.
  run_on_cancel(watch);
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

[[noreturn]] void stop(const Watch& watch) {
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
  // What the libraries leave would outlive a process that ends at once.
  run_on_cancel(watch);
  print_cancelled_and_end(watch);
}

void on_signal(int signal_number, const Watch& watch) {
  int current = phase.load();
  for (;;) {
    if (current == armed) {
      if (phase.compare_exchange_weak(current, stopping)) stop(watch);
    } else if (current == parsing) {
      if (signal_number == SIGTERM) {
        if (watch.sigterm_ignored) return;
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
      if (watch.sigint_ignored) return;
      // An interrupt during parsing: nothing has been started, nothing to kill.
      if (phase.compare_exchange_weak(current, stopping)) print_cancelled_and_end(watch);
    } else {
      return;  // the process is already on its way out
    }
  }
}

void watch_signals(const Watch& watch) {
  // "Cancelled" written into a closed pipe must fail quietly here, not end
  // the process by SIGPIPE before the status 130.
  sigset_t pipe_signal;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);

  const sigset_t signals = stop_signals();
  for (;;) {
    int signal_number = 0;
    if (sigwait(&signals, &signal_number) == 0) on_signal(signal_number, watch);
  }
}

}  // namespace

void exit_normally(int status) {
  std::fflush(stdout);
  std::fflush(stderr);
  if (!claim_end()) wait_for_stop();
  std::exit(status);
}

// ---------------------------------------------------------------------------

std::vector<pid_t> list_descendants(pid_t root) {
  std::vector<pid_t> pids;
  for (const ProcessEntry& entry : descendant_entries(root)) pids.push_back(entry.pid);
  return pids;
}

void raise_open_file_limit() noexcept {
  struct rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  // Refused (a hard limit above what the kernel allows a process): the soft
  // limit stays, and the job keeps within it.
  ::setrlimit(RLIMIT_NOFILE, &limit);
}

void start_signal_watch(std::function<void()> on_cancel) {
  static std::once_flag started;
  std::call_once(started, [&on_cancel] {
    const sigset_t signals = stop_signals();
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    Watch watch{inherited_as_ignored(SIGINT), inherited_as_ignored(SIGTERM), std::move(on_cancel)};
    std::thread([watch = std::move(watch)] { watch_signals(watch); }).detach();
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

void set_up_process(const ProcessSetUp& set_up) {
  // First, before any thread: a library's part of it need not be thread-safe.
  if (set_up.before_threads) set_up.before_threads();
  start_signal_watch(set_up.on_cancel);
  raise_open_file_limit();
  // Past a file-size limit a write then fails with EFBIG and is reported
  // as that file's failure, instead of the signal ending the program silently.
  ::signal(SIGXFSZ, SIG_IGN);
  // A console that can't be written (a host that closed its end of the
  // pipe) loses its lines; the job goes on and its result files are whole.
  ::signal(SIGPIPE, SIG_IGN);
}

void run_program(std::string_view program, int argc, char** argv, const ProgramBody& body, const ProcessSetUp& set_up) {
  int status = 1;
  Console console = Console::standard_streams();
  try {
    set_up_process(set_up);
    const std::vector<std::string> arguments =
        argc > 1 ? std::vector<std::string>(argv + 1, argv + argc) : std::vector<std::string>{};
    status = body(arguments, console);
  } catch (const std::exception& failure) {
    // A command that fails because the stop killed its workers says nothing:
    // the stop ends the process.
    if (stop_in_progress()) wait_for_stop();
    console.print_error_line(std::string(program) + ": error: " + common::one_line(failure.what()));
    status = 1;
  } catch (...) {
    if (stop_in_progress()) wait_for_stop();
    console.print_error_line(std::string(program) + ": error: unknown failure");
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
