#include "bn3_cluster/plan_state.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <system_error>

#include "common/atomic_write.hpp"
#include "common/exclusive_file.hpp"
#include "common/file_descriptor.hpp"
#include "common/paths.hpp"
#include "common/posix_io.hpp"
#include "common/sha256.hpp"
#include "common/stale_temporaries.hpp"
#include "common/temp_file.hpp"
#include "common/utf8.hpp"

namespace korvel::bn3_cluster {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view RECORD_HEAD = "bn3-cluster plan";
constexpr std::string_view LOCK_NAME = "plan.lock";
// Four short lines and one of at most 80 bytes per list; a record larger
// than this (200,000 lists) is not one of ours.
constexpr std::size_t RECORD_MAX_BYTES = std::size_t{16} << 20;
constexpr std::size_t DIGEST_DIGITS = 64;

// The bytes of a plan file, which anyone who can write into the plan's folder
// could have replaced: only a regular file is read (a FIFO would block for
// ever, a device such as /dev/zero never end), and at most `max_bytes` of it.
// Throws the text of what is wrong.
std::string read_plan_file(const fs::path& path, std::size_t max_bytes) {
  const common::FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  struct stat st{};
  if (!fd || ::fstat(fd.get(), &st) != 0) throw std::runtime_error(std::strerror(errno));
  if (!S_ISREG(st.st_mode)) throw std::runtime_error("it is not a regular file");
  std::string bytes;
  const int error = common::read_all(fd.get(), bytes, max_bytes);
  if (error == EFBIG) throw std::runtime_error("it is larger than " + std::to_string(max_bytes) + " bytes");
  if (error != 0) throw std::runtime_error(std::strerror(error));
  return bytes;
}

std::vector<std::string> lines_of(std::string_view text) {
  std::vector<std::string> lines;
  while (!text.empty()) {
    const std::size_t end = std::min(text.find('\n'), text.size());
    lines.emplace_back(text.substr(0, end));
    text.remove_prefix(std::min(end + 1, text.size()));
  }
  return lines;
}

// The value after "key " on `line`, or nullopt.
std::optional<std::string> field(std::string_view line, std::string_view key) {
  if (!line.starts_with(key) || line.size() <= key.size() || line[key.size()] != ' ') return std::nullopt;
  return std::string(line.substr(key.size() + 1));
}

std::optional<std::size_t> to_count(const std::optional<std::string>& text) {
  if (!text || text->empty() || text->find_first_not_of("0123456789") != std::string::npos || text->size() > 9)
    return std::nullopt;
  return std::stoul(*text);
}

// Written as every file of this system is; the folder is synced by the caller.
void publish_text(const fs::path& path, std::string_view text, common::StaleSweep& sweep, common::FolderSync& synced) {
  try {
    common::write_file_atomically(path, text, sweep, synced);
  } catch (const fs::filesystem_error& e) {
    throw std::runtime_error("cannot write " + path.string() + ": " + e.code().message());
  }
}

// Why a name that is valid UTF-8 can't be shown on a console line as it is:
// a C0 control, DEL or a C1 control, or U+2028 or U+2029, at which a host
// that reads lines the way Python does would split it.
std::optional<std::string> unprintable_reason(std::string_view text) {
  while (!text.empty()) {
    const common::CodePoint c = common::decode_utf8(text);
    if (c.value < 0x20 || (c.value >= 0x7F && c.value <= 0x9F)) return "its name has a control character";
    if (c.value == 0x2028 || c.value == 0x2029) return "its name has a line or paragraph separator";
    text.remove_prefix(c.length);
  }
  return std::nullopt;
}

}  // namespace

fs::path state_folder(const fs::path& out_dir) { return out_dir / STATE_FOLDER; }

fs::path list_path(const fs::path& out_dir, std::size_t task) {
  return state_folder(out_dir) / ("list_" + std::to_string(task));
}

std::string new_plan_id() { return common::random_hex(16); }

common::FileLock lock_for_planning(const fs::path& out_dir) {
  const fs::path lock_file = state_folder(out_dir) / LOCK_NAME;
  return common::FileLock(lock_file, [&] {
    throw PlanBusy("another bn3-cluster plan is being made in " + state_folder(out_dir).string() +
                   " right now; this one was not written");
  });
}

std::optional<std::string> plan_folder_problem(const fs::path& out_dir) {
  const std::string absolute = common::absolute_text(out_dir);
  std::optional<std::string> reason = unlistable_reason(absolute);
  if (!reason) reason = unprintable_reason(absolute);
  if (reason) return "the output folder " + absolute + " can't hold a plan: " + *reason;
  const fs::path folder = state_folder(out_dir);
  struct stat st{};
  // Not there (made with the plan) or not to be looked at: making it says why.
  if (::lstat(folder.c_str(), &st) != 0) return std::nullopt;
  if (S_ISLNK(st.st_mode)) return folder.string() + " is a link; a plan is written only into a folder of its own";
  if (!S_ISDIR(st.st_mode)) return folder.string() + " is not a folder";
  return std::nullopt;
}

void write_plan(const fs::path& out_dir, std::string_view id, const std::vector<TaskList>& lists,
                const ClusterJob& job) {
  const fs::path folder = state_folder(out_dir);
  fs::create_directories(folder);
  fs::remove(folder / RECORD_NAME);
  // What a killed plan left; lists beyond this plan's are removed below, so
  // the sweep can't go by the names written here.
  common::sweep_all_stale_temporaries(folder);
  // One listing of the folder for all the lists, and one sync of it, after
  // the record: a plan of thousands of lists lists and syncs it once.
  common::StaleSweep sweep;
  common::FolderSync synced;
  std::size_t recordings = 0;
  std::string digests;
  for (std::size_t k = 0; k < lists.size(); ++k) {
    std::string text;
    for (const auto& path : lists[k].recordings) {
      if (unlistable_reason(path.native())) throw std::logic_error("unlistable path reached write_plan");
      text += path.native();
      text += '\n';
    }
    recordings += lists[k].recordings.size();
    publish_text(list_path(out_dir, k), text, sweep, synced);
    digests += list_path(out_dir, k).filename().native() + " " + common::sha256_hex(text) + "\n";
  }
  for (std::size_t k = lists.size();; ++k) {
    if (!fs::remove(list_path(out_dir, k))) break;
  }
  std::string record(RECORD_HEAD);
  record += "\nid " + std::string(id) + "\ntasks " + std::to_string(lists.size()) + "\nrecordings " +
            std::to_string(recordings) + "\n" + digests;
  if (const std::string line = job_line(job); !line.empty()) record += line + "\n";
  publish_text(folder / RECORD_NAME, record, sweep, synced);
  synced.sync();
}

StoredPlan read_plan(const fs::path& out_dir) {
  const fs::path record_path = state_folder(out_dir) / RECORD_NAME;
  std::error_code ec;
  if (!fs::exists(record_path, ec)) {
    throw PlanMissing("no plan in " + out_dir.string() + " (" + record_path.string() +
                      " is missing); make one with bn3-cluster plan");
  }
  const auto broken = [&](const std::string& why) {
    return PlanError("the plan record " + record_path.string() + " is damaged (" + why +
                     "); make a new plan with bn3-cluster plan");
  };
  const auto read = [&](const fs::path& path, std::size_t max_bytes) {
    try {
      return read_plan_file(path, max_bytes);
    } catch (const std::runtime_error& e) {
      throw broken(path.filename().string() + ": " + e.what());
    }
  };
  const std::vector<std::string> lines = lines_of(read(record_path, RECORD_MAX_BYTES));
  if (lines.size() < 4 || lines[0] != RECORD_HEAD) throw broken("unexpected contents");
  StoredPlan plan;
  plan.id = field(lines[1], "id").value_or("");
  const auto tasks = to_count(field(lines[2], "tasks"));
  const auto recordings = to_count(field(lines[3], "recordings"));
  if (plan.id.empty() || !tasks || !recordings || lines.size() < 4 + *tasks || lines.size() > 5 + *tasks)
    throw broken("unexpected contents");
  if (lines.size() == 5 + *tasks) {
    const auto job = job_of_line(lines.back());
    if (!job) throw broken("unexpected contents");
    plan.job = *job;
  }
  std::size_t listed = 0;
  for (std::size_t k = 0; k < *tasks; ++k) {
    const fs::path list = list_path(out_dir, k);
    const std::string name = list.filename().native();
    const std::string digest = field(lines[4 + k], name).value_or("");
    if (digest.size() != DIGEST_DIGITS || digest.find_first_not_of("0123456789abcdef") != std::string::npos)
      throw broken("unexpected contents");
    if (!fs::exists(list, ec)) throw broken(name + " is missing");
    const std::string text = read(list, std::numeric_limits<std::size_t>::max());
    // Another plan's list, or one changed by hand, under this plan's name.
    if (common::sha256_hex(text) != digest) throw broken(name + " is not the list this plan wrote");
    plan.lists.push_back(lines_of(text));
    plan.digests.push_back(digest);
    listed += plan.lists.back().size();
  }
  if (listed != *recordings)
    throw broken("the lists hold " + std::to_string(listed) + " recordings, not " + std::to_string(*recordings));
  return plan;
}

}  // namespace korvel::bn3_cluster
