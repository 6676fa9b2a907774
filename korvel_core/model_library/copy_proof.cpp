#include "copy_proof.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstring>
#include <variant>
#include <vector>

#include "file_descriptor.hpp"
#include "posix_io.hpp"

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

// The model's outputs on one probe, as bytes, or its failure.
using ProbeResult = std::variant<std::string, runtime::Error>;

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
      std::string bytes;
      for (const auto& t : session.run(input, probe.samples, shape, names)) {
        for (const auto d : t.shape) bytes.append(reinterpret_cast<const char*>(&d), sizeof d);
        bytes.append(reinterpret_cast<const char*>(t.values.data()), t.values.size() * sizeof(float));
      }
      outcomes.emplace_back(std::move(bytes));
    } catch (const runtime::Error& e) {
      // A model may refuse some batches; the copy must refuse the same ones.
      outcomes.emplace_back(e);
    }
  }
  return outcomes;
}

std::optional<std::string> compare_one_setting(const ProofSubject& subject, const runtime::SessionOptions& options) {
  std::vector<ProbeResult> plain;
  std::vector<std::string> plain_names;
  {
    // One session at a time, so the proof never holds two models' memory.
    const runtime::Session session(subject.model, options);
    if (session.inputs().empty()) throw runtime::Error("the model has no input");
    plain_names = float_outputs(session);
    plain = run_probes(session, subject.window_samples);
  }
  std::optional<runtime::Session> copy;
  try {
    copy.emplace(subject.copy, copy_loading(options, subject.model));
  } catch (const runtime::Error& e) {
    return std::string("it does not load: ") + e.what();
  }
  if (copy->inputs().empty() || float_outputs(*copy) != plain_names) return "its inputs or outputs differ";
  const auto copied = run_probes(*copy, subject.window_samples);
  for (std::size_t i = 0; i < plain.size(); ++i) {
    const auto* want = std::get_if<std::string>(&plain[i]);
    const auto* got = std::get_if<std::string>(&copied[i]);
    if (want && got && *want == *got) continue;
    if (!want && !got) continue;
    const std::string probe = i == 0 ? "one window" : "a batch of windows";
    if (want && !got) return "it fails on " + probe + ": " + std::get<runtime::Error>(copied[i]).what();
    if (!want) return "it runs " + probe + " that the model itself refuses";
    return "its outputs on " + probe + " differ from the model's";
  }
  return std::nullopt;
}

// Exit statuses of the child; any other (a sanitizer's report, say) refuses.
constexpr int kSame = 0;
constexpr int kRefused = 3;
constexpr int kUndecided = 4;
constexpr int kVerdictFd = 3;

// In the child: nothing of the parent's but the verdict pipe stays open (its
// locks and files among them), no output reaches the parent's streams, and
// the signals its parent blocks or handles take their default course again.
[[noreturn]] void run_child(const ProofSubject& subject, int verdict_fd, int null_fd, pid_t parent) {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != parent) ::_exit(kUndecided);
  for (const int s : {SIGTERM, SIGINT, SIGHUP, SIGPIPE}) std::signal(s, SIG_DFL);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  if (::dup2(verdict_fd, kVerdictFd) < 0 || ::dup2(null_fd, STDIN_FILENO) < 0 || ::dup2(null_fd, STDOUT_FILENO) < 0 ||
      ::dup2(null_fd, STDERR_FILENO) < 0) {
    ::_exit(kUndecided);
  }
  ::close_range(kVerdictFd + 1, ~0U, 0);
  int status = kSame;
  std::string why;
  try {
    // One thread: the child starts none, and a pool's size changes no byte
    // that would tell a copy from its source.
    runtime::SessionOptions options = subject.options;
    options.intra_op_threads = 1;
    options.inter_op_threads = 1;
    ProofSubject one = subject;
    one.options = options;
    if (auto differs = compare_copy(one)) {
      status = kRefused;
      why = *differs;
    }
  } catch (const std::exception& e) {
    status = kUndecided;
    why = e.what();
  }
  (void)common::write_all(kVerdictFd, why);  // unsaid, the status alone decides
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
    const int ready = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 60'000)));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) continue;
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

std::string one_line(std::string text) {
  for (char& c : text) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  return text;
}

}  // namespace

std::optional<std::string> compare_copy(const ProofSubject& subject) {
  for (const bool prepack : {false, true}) {
    runtime::SessionOptions options = subject.options;
    options.prepack_weights = prepack;
    if (auto differs = compare_one_setting(subject, options)) {
      return *differs + (prepack ? " (pre-packed weights)" : " (weights as they are)");
    }
  }
  return std::nullopt;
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
  const pid_t pid = ::fork();
  if (pid < 0) return {Outcome::undecided, "cannot start its proof: " + errno_text(errno)};
  if (pid == 0) run_child(subject, writing.get(), null.get(), parent);
  writing.close();

  std::string why;
  if (!read_until_closed(reading.get(), why, std::chrono::steady_clock::now() + limit)) {
    ::kill(pid, SIGKILL);
    wait_for(pid);
    return {Outcome::undecided, "its proof took longer than " + std::to_string(limit.count()) + " s"};
  }
  const int status = wait_for(pid);
  why = one_line(why);
  if (WIFSIGNALED(status)) {
    const int signal = WTERMSIG(status);
    // Killed from outside (out of memory, say): nothing is known of the copy.
    if (signal == SIGKILL || signal == SIGTERM || signal == SIGINT) {
      return {Outcome::undecided, "its proof was killed by signal " + std::to_string(signal)};
    }
    return {Outcome::refused,
            "it crashed with signal " + std::to_string(signal) + " (" + ::strsignal(signal) + ") when it first ran"};
  }
  const int code = WEXITSTATUS(status);
  if (code == kSame) return {Outcome::same, {}};
  if (code == kRefused && !why.empty()) return {Outcome::refused, why};
  const std::string ended = "its proof ended with status " + std::to_string(code) + (why.empty() ? "" : ": " + why);
  return {code == kUndecided ? Outcome::undecided : Outcome::refused, ended};
}

}  // namespace korvel::model
