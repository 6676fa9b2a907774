#include "model_library/model_copy/copy_proof.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <csignal>
#include <cstring>
#include <system_error>
#include <variant>
#include <vector>

#include "common/file_descriptor.hpp"
#include "common/posix_io.hpp"
#include "common/text_lines.hpp"

namespace korvel::model {
namespace {

using common::errno_text;
using common::FileDescriptor;

// One probe: its windows side by side, a batch of them.
struct Probe {
  std::int64_t batch = 0;
  std::vector<float> samples;
};

// Silence, noise, a gliding tone and quiet noise: each window makes other
// weights matter, and a batch of several exercises the batched kernels.
std::vector<Probe> probes(std::int64_t window) {
  const auto n = static_cast<std::size_t>(window);
  std::uint32_t state = 12345;
  const auto noise = [&] {
    state = state * 1664525u + 1013904223u;
    return static_cast<float>(state >> 8) / static_cast<float>(1u << 24) - 0.5f;
  };
  std::vector<float> silence(n, 0.0f), hiss(n), tone(n), quiet(n);
  for (std::size_t i = 0; i < n; ++i) {
    const double x = static_cast<double>(i) / static_cast<double>(n);
    hiss[i] = noise();
    tone[i] = static_cast<float>(0.3 * std::sin(2 * M_PI * (400.0 * x + 900.0 * x * x)));
    quiet[i] = 0.01f * noise();
  }
  Probe batch{4, {}};
  for (const auto* w : {&silence, &hiss, &tone, &quiet})
    batch.samples.insert(batch.samples.end(), w->begin(), w->end());
  return {Probe{1, hiss}, std::move(batch)};
}

// The model's outputs on one probe, or its failure.
using ProbeResult = std::variant<std::vector<runtime::Tensor>, runtime::Error>;

std::vector<std::string> float_outputs(const runtime::Session& session) {
  std::vector<std::string> names;
  for (const auto& output : session.outputs()) {
    if (output.type == runtime::ElementType::float32) names.push_back(output.name);
  }
  return names;
}

std::vector<ProbeResult> run_probes(const runtime::Session& session, std::int64_t window) {
  std::vector<ProbeResult> outcomes;
  const auto& input = session.inputs().front().name;
  const auto names = float_outputs(session);
  for (const Probe& probe : probes(window)) {
    const std::int64_t shape[] = {probe.batch, window};
    try {
      outcomes.emplace_back(session.run(input, probe.samples, shape, names));
    } catch (const runtime::Error& e) {
      // A model may refuse some batches; the copy must refuse the same ones.
      outcomes.emplace_back(e);
    }
  }
  return outcomes;
}

bool same_bits(const std::vector<runtime::Tensor>& a, const std::vector<runtime::Tensor>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i].shape != b[i].shape || a[i].values.size() != b[i].values.size() ||
        std::memcmp(a[i].values.data(), b[i].values.data(), a[i].values.size() * sizeof(float)) != 0) {
      return false;
    }
  }
  return true;
}

// The largest difference between two runs' outputs on the probes both ran;
// infinite where one gives NaN and the other does not, or the shapes differ.
double largest_difference(const std::vector<ProbeResult>& a, const std::vector<ProbeResult>& b) {
  double largest = 0;
  for (std::size_t p = 0; p < a.size() && p < b.size(); ++p) {
    const auto* x = std::get_if<std::vector<runtime::Tensor>>(&a[p]);
    const auto* y = std::get_if<std::vector<runtime::Tensor>>(&b[p]);
    if (!x || !y) continue;
    if (x->size() != y->size()) return INFINITY;
    for (std::size_t t = 0; t < x->size(); ++t) {
      const auto& u = (*x)[t].values;
      const auto& v = (*y)[t].values;
      if ((*x)[t].shape != (*y)[t].shape || u.size() != v.size()) return INFINITY;
      for (std::size_t i = 0; i < u.size(); ++i) {
        if (std::isnan(u[i]) && std::isnan(v[i])) continue;
        const double d = std::fabs(static_cast<double>(u[i]) - static_cast<double>(v[i]));
        largest = std::isnan(d) ? INFINITY : std::max(largest, d);
      }
    }
  }
  return largest;
}

struct SettingComparison {
  std::optional<std::string> differs;
  std::vector<ProbeResult> model;  // the model's own outputs
};

SettingComparison compare_one_setting(const ProofSubject& subject, const runtime::SessionOptions& options) {
  SettingComparison result;
  std::vector<std::string> plain_names;
  {
    // One session at a time, so the proof never holds two models' memory.
    const runtime::Session session(subject.model, options);
    if (session.inputs().empty()) throw runtime::Error("the model has no input");
    plain_names = float_outputs(session);
    result.model = run_probes(session, subject.window_samples);
  }
  std::optional<runtime::Session> copy;
  try {
    copy.emplace(subject.copy, copy_loading(options, subject.model));
  } catch (const runtime::Error& e) {
    result.differs = std::string("it does not load: ") + e.what();
    return result;
  }
  if (copy->inputs().empty() || float_outputs(*copy) != plain_names) {
    result.differs = "its inputs or outputs differ";
    return result;
  }
  const auto copied = run_probes(*copy, subject.window_samples);
  for (std::size_t i = 0; i < result.model.size(); ++i) {
    const auto* want = std::get_if<std::vector<runtime::Tensor>>(&result.model[i]);
    const auto* got = std::get_if<std::vector<runtime::Tensor>>(&copied[i]);
    if (want && got && same_bits(*want, *got)) continue;
    if (!want && !got) continue;
    const std::string probe = i == 0 ? "one window" : "a batch of windows";
    if (want && !got) {
      result.differs = "it fails on " + probe + ": " + std::get<runtime::Error>(copied[i]).what();
    } else if (!want) {
      result.differs = "it runs " + probe + " that the model itself refuses";
    } else {
      result.differs = "its outputs on " + probe + " differ from the model's";
    }
    return result;
  }
  return result;
}

// Exit statuses of the child; any other (a sanitizer's report, say) refuses.
constexpr int SAME = 0;
constexpr int REFUSED = 3;
constexpr int UNDECIDED = 4;
constexpr int VERDICT_FD = 3;

// The signals that only a fault of the code running can raise: a copy that
// makes ONNX Runtime end this way is refused. Any other end of the child (a
// hangup, a CPU limit, a kill from outside) says nothing about the copy.
bool is_crash(int signal) {
  for (const int crash : {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGSYS}) {
    if (signal == crash) return true;
  }
  return false;
}

// In the child: nothing of the parent's but the verdict pipe stays open (its
// locks and files among them), and no output reaches the parent's streams.
// Signals the parent handles take their default course again (its handlers
// belong to its own threads and state); signals it ignores stay ignored, so
// a process started under nohup proves its copy under nohup too.
[[noreturn]] void run_child(const ProofSubject& subject, int verdict_fd, int null_fd, pid_t parent) {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != parent) ::_exit(UNDECIDED);
  for (int s = 1; s < NSIG; ++s) {
    struct sigaction action{};
    if (::sigaction(s, nullptr, &action) != 0) continue;
    const bool handled =
        (action.sa_flags & SA_SIGINFO) != 0 || (action.sa_handler != SIG_DFL && action.sa_handler != SIG_IGN);
    if (handled) std::signal(s, SIG_DFL);
  }
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  if (::dup2(verdict_fd, VERDICT_FD) < 0 || ::dup2(null_fd, STDIN_FILENO) < 0 || ::dup2(null_fd, STDOUT_FILENO) < 0 ||
      ::dup2(null_fd, STDERR_FILENO) < 0) {
    ::_exit(UNDECIDED);
  }
  ::close_range(VERDICT_FD + 1, ~0U, 0);
  int status = SAME;
  std::string said;
  try {
    // One thread: the child starts none, and a pool's size changes no byte
    // that would tell a copy from its source.
    runtime::SessionOptions options = subject.options;
    options.intra_op_threads = 1;
    options.inter_op_threads = 1;
    ProofSubject one = subject;
    one.options = options;
    const Comparison comparison = compare_copy(one);
    if (comparison.differs) {
      status = REFUSED;
      said = *comparison.differs;
    } else {
      std::array<char, 32> text{};
      said.assign(text.data(), std::to_chars(text.data(), text.data() + text.size(), comparison.packing_moves).ptr);
    }
  } catch (const std::exception& e) {
    status = UNDECIDED;
    said = e.what();
  }
  (void)common::write_all(VERDICT_FD, said);  // unsaid, the status alone decides
  ::_exit(status);
}

// Reads what the child says until it closes the pipe; false at the deadline.
bool read_until_closed(int fd, std::string& text, std::chrono::steady_clock::time_point deadline) {
  std::array<char, 4096> buffer{};
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    const int wait_ms = static_cast<int>(std::min<long long>(left.count(), 60'000));
    if (common::retry_interrupted([&] { return ::poll(&p, 1, wait_ms); }) <= 0) continue;
    const ssize_t n = common::retry_interrupted([&] { return ::read(fd, buffer.data(), buffer.size()); });
    if (n <= 0) return true;
    if (text.size() < 4096) text.append(buffer.data(), static_cast<std::size_t>(n));
  }
}

int wait_for(pid_t pid) {
  int status = 0;
  common::retry_interrupted([&] { return ::waitpid(pid, &status, 0); });
  return status;
}

}  // namespace

Comparison compare_copy(const ProofSubject& subject) {
  Comparison comparison;
  std::vector<ProbeResult> unpacked;
  for (const bool prepack : {false, true}) {
    runtime::SessionOptions options = subject.options;
    options.prepack_weights = prepack;
    SettingComparison setting = compare_one_setting(subject, options);
    if (setting.differs) {
      comparison.differs = *setting.differs + (prepack ? " (pre-packed weights)" : " (weights as they are)");
      return comparison;
    }
    if (prepack) {
      comparison.packing_moves = largest_difference(unpacked, setting.model);
    } else {
      unpacked = std::move(setting.model);
    }
  }
  return comparison;
}

runtime::SessionOptions copy_loading(runtime::SessionOptions options, const std::filesystem::path& model) {
  options.optimised = true;
  options.named_as = model;
  options.save_optimised_to.clear();
  return options;
}

ProofVerdict prove_copy(const ProofSubject& subject, std::chrono::seconds limit) {
  using Outcome = ProofVerdict::Outcome;
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return {Outcome::undecided, "no pipe for its proof: " + errno_text(errno)};
  FileDescriptor reading(ends[0]);
  FileDescriptor writing(ends[1]);
  const FileDescriptor null(::open("/dev/null", O_RDWR | O_CLOEXEC));
  if (!null) return {Outcome::undecided, "cannot open /dev/null: " + errno_text(errno)};
  const pid_t parent = ::getpid();
  // Forked without exec, and the child runs ONNX Runtime. That is safe
  // because of what exists when a copy is built. No ONNX Runtime thread runs:
  // the session a new one replaces is released first, the session that saved
  // the copy has ended and joined its pool, and the environment has no global
  // pool and no telemetry thread. Other threads may exist: bn3's signal
  // watcher, waiting in sigwait, and its result publisher, waiting on its own
  // condition or renaming a finished file. The child takes none of their
  // locks: it touches ONNX Runtime's environment (made by this thread and idle
  // now), malloc (glibc takes its locks around fork and so hands the child
  // free ones), the copy's mappings, the files it opens itself and the pipe
  // below, and ends with _exit, so no atexit handler or destructor of the
  // parent's runs in it. Stdio is never used in the child: its streams are
  // /dev/null. A program that loads models on other threads while a copy is
  // built (the cache's own tests do) may fork while one of them holds a lock
  // of ONNX Runtime; the child then waits on it until the time limit, and the
  // proof is undecided, never a refusal.
  const pid_t pid = ::fork();
  if (pid < 0) return {Outcome::undecided, "cannot start its proof: " + errno_text(errno)};
  if (pid == 0) run_child(subject, writing.get(), null.get(), parent);
  writing.close();

  std::string said;
  if (!read_until_closed(reading.get(), said, std::chrono::steady_clock::now() + limit)) {
    ::kill(pid, SIGKILL);
    wait_for(pid);
    return {Outcome::undecided, "its proof took longer than " + std::to_string(limit.count()) + " s"};
  }
  const int status = wait_for(pid);
  said = common::one_line(said);
  if (WIFSIGNALED(status)) {
    const int signal = WTERMSIG(status);
    const std::string named = std::to_string(signal) + " (" + ::strsignal(signal) + ")";
    if (!is_crash(signal)) return {Outcome::undecided, "its proof was ended by signal " + named};
    return {Outcome::refused, "it crashed with signal " + named + " when it first ran"};
  }
  const int code = WEXITSTATUS(status);
  if (code == SAME) {
    ProofVerdict same{Outcome::same, {}, INFINITY};
    // Unsaid or unreadable: pre-packing counts as changing results, the safe side.
    const char* end = said.data() + said.size();
    double moves = 0;
    if (const auto read = std::from_chars(said.data(), end, moves); read.ec == std::errc() && read.ptr == end) {
      same.packing_moves = moves;
    }
    return same;
  }
  if (code == REFUSED && !said.empty()) return {Outcome::refused, said};
  const std::string ended = "its proof ended with status " + std::to_string(code) + (said.empty() ? "" : ": " + said);
  return {code == UNDECIDED ? Outcome::undecided : Outcome::refused, ended};
}

}  // namespace korvel::model
