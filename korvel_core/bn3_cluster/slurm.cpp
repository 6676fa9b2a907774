/*
 * Runs a program without a shell, capturing its standard output, and uses this to ask sinfo how
 * large a partition's nodes are. The text goes through largest_node's parser to a NodeSize,
 * against which oversized_request_problem holds the CPUs and the memory asked for. Where sinfo
 * gives no usable answer the result is nullopt, meaning no judgement.
 */
#include "bn3_cluster/slurm.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <system_error>

#include "common/file_descriptor.hpp"
#include "common/posix_io.hpp"
#include "common/text_lines.hpp"

extern char** environ;

namespace korvel::bn3_cluster {

namespace {

// posix_spawn_file_actions_t as a value that cleans up after itself.
class FileActions {
 public:
  FileActions() { ::posix_spawn_file_actions_init(&actions_); }
  ~FileActions() { ::posix_spawn_file_actions_destroy(&actions_); }
  // A copy would destroy the same actions twice.
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_{};
};

// The whole text must be the number: from_chars stops at the first character that doesn't fit, so
// "64+" or " 64" gives nullopt, as does a value too large for Number.
template <class Number>
std::optional<Number> whole_number(std::string_view text) {
  Number value{};
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::vector<std::string_view> words_of(std::string_view line) {
  std::vector<std::string_view> words;
  while (true) {
    const auto start = line.find_first_not_of(" \t");
    if (start == std::string_view::npos) return words;
    line.remove_prefix(start);
    // For the last word find_first_of gives npos, cut here to the line's length. The words are
    // views into the caller's text and must not outlive it.
    const auto end = std::min(line.find_first_of(" \t"), line.size());
    words.push_back(line.substr(0, end));
    line.remove_prefix(end);
  }
}

}  // namespace

ProgramRun run_program(const std::vector<std::string>& argv, bool quiet) {
  ProgramRun run;
  int ends[2];
  // Close-on-exec keeps both pipe ends out of the started program; the copy that dup2 makes as its
  // standard output stays open.
  if (::pipe2(ends, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe");
  common::FileDescriptor read_end(ends[0]);
  common::FileDescriptor write_end(ends[1]);
  // posix_spawnp wants mutable char pointers, so the words are copied; the pointers lead into
  // these copies, which must stay unchanged until the spawn. argv needs at least the program's
  // name.
  std::vector<std::string> words = argv;
  std::vector<char*> pointers;
  for (std::string& word : words) pointers.push_back(word.data());
  pointers.push_back(nullptr);
  pid_t pid = 0;
  {
    FileActions actions;
    ::posix_spawn_file_actions_adddup2(actions.get(), write_end.get(), STDOUT_FILENO);
    if (quiet) ::posix_spawn_file_actions_addopen(actions.get(), STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    // The error comes back as the return value, not in errno.
    run.start_error = ::posix_spawnp(&pid, pointers[0], actions.get(), nullptr, pointers.data(), environ);
  }
  // Our own write end must be closed before reading, or the read would never reach the end of the
  // output.
  write_end = common::FileDescriptor();
  if (run.start_error != 0) return run;
  // A read that fails keeps what came before it.
  (void)common::read_all(read_end.get(), run.output);
  int status = 0;
  // Waiting comes after reading: a child blocked on a full pipe would never exit. A child that was
  // started is reaped here even when the read failed.
  common::retry_interrupted([&] { return ::waitpid(pid, &status, 0); });
  // A child ended by a signal has no exit status, so the field keeps its initial value.
  if (WIFEXITED(status)) run.exit_status = WEXITSTATUS(status);
  return run;
}

std::optional<NodeSize> largest_node(std::string_view sinfo_output, const std::optional<std::string>& partition) {
  std::optional<NodeSize> largest;
  for (const std::string_view line : common::split_lines(sinfo_output)) {
    const std::vector<std::string_view> fields = words_of(line);
    if (fields.size() < 3) continue;
    std::string_view name = fields[0];
    const bool is_default = name.ends_with('*');
    if (is_default) name.remove_suffix(1);
    // sinfo marks the default partition with a '*'. A named partition must match exactly, star
    // aside; with none named, only starred lines count.
    if (partition ? name != *partition : !is_default) continue;
    // Nodes of differing sizes summed up as the smallest and a '+' say
    // nothing of the largest: no judgement then.
    if (fields[1].ends_with('+') || fields[2].ends_with('+')) return std::nullopt;
    const auto cpus = whole_number<int>(fields[1]);
    const auto memory = whole_number<std::uintmax_t>(fields[2]);
    if (!cpus || !memory) continue;
    if (!largest) largest = NodeSize{};
    // Each maximum is taken by itself: nodes of 64 CPUs with 128000 MB and 32 CPUs with 512000 MB
    // give 64 and 512000. A request above either figure is more than any counted node has.
    largest->cpus = std::max(largest->cpus, *cpus);
    largest->memory_mb = std::max(largest->memory_mb, *memory);
  }
  return largest;
}

std::optional<NodeSize> largest_node(const std::optional<std::string>& partition) {
  // One line per node (-N), so no sizes are summed up.
  std::vector<std::string> argv = {"sinfo", "-N", "--noheader", "--format=%P %c %m"};
  if (partition) argv.push_back("--partition=" + *partition);
  // Only a probe: a sinfo that can't reach the controller leaves the
  // judgement to sbatch, whose own message then says why.
  const ProgramRun run = run_program(argv, true);
  if (run.start_error != 0 || run.exit_status != 0) return std::nullopt;
  return largest_node(run.output, partition);
}

// Converts to MB, rounding up: "16G" gives 16 * 1024 = 16384, and "1500K" gives (1500 + 1023) /
// 1024 = 2. A bare number is already MB.
std::optional<std::uintmax_t> memory_mb(std::string_view mem) {
  std::uintmax_t scale = 1;
  std::uintmax_t divisor = 1;
  if (!mem.empty()) {
    switch (mem.back()) {
      case 'K':
      case 'k':
        divisor = 1024;
        break;
      case 'M':
      case 'm':
        break;
      case 'G':
      case 'g':
        scale = 1024;
        break;
      case 'T':
      case 't':
        scale = 1024 * 1024;
        break;
      default:
        // Zero marks that no unit letter was found, so the last character is kept. "512" then
        // reads as 512, while "12X" fails as a number and gives nullopt.
        scale = 0;
    }
    if (scale != 0 || divisor != 1) mem.remove_suffix(1);
    if (scale == 0) scale = 1;
  }
  const auto value = whole_number<std::uintmax_t>(mem);
  if (!value) return std::nullopt;
  return (*value * scale + divisor - 1) / divisor;
}

// An empty text means no problem was found. CPUs are checked first, so a request too large in both
// is reported for its CPUs.
std::string oversized_request_problem(int cpus_per_task, const std::optional<std::string>& mem,
                                      const std::optional<std::string>& partition, const NodeSize& largest) {
  const std::string where = partition ? "partition " + *partition : std::string("the default partition");
  if (cpus_per_task > largest.cpus) {
    return "--cpus_per_task " + std::to_string(cpus_per_task) + " is more than any node of " + where + " has (" +
           std::to_string(largest.cpus) + " CPUs), so no task could ever start; ask for --cpus_per_task " +
           std::to_string(largest.cpus) + " or fewer";
  }
  const std::optional<std::uintmax_t> wanted = mem ? memory_mb(*mem) : std::nullopt;
  // A --mem that memory_mb can't read, or a node memory of 0, leads to no complaint.
  if (wanted && largest.memory_mb > 0 && *wanted > largest.memory_mb) {
    return "--mem " + *mem + " is more than any node of " + where + " has (" + std::to_string(largest.memory_mb) +
           " MB), so no task could ever start";
  }
  return {};
}

}  // namespace korvel::bn3_cluster
