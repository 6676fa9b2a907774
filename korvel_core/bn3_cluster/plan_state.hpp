// The plan of an array job, kept in OUT/.cluster/ beside the results:
//
//   plan           the record: an id, the number of lists and of recordings,
//                  the SHA-256 of each list, and the job unless it is bn3's
//   list_0 ...     one bn3 file list per array task (absolute paths, UTF-8, LF)
//   plan.lock      held by the one plan being made
//   bn3-array.sh   the batch script, once written
//   logs/          the tasks' console output
//
// A new plan first removes the record, so tasks of an older array that start
// later find no matching id and leave the new lists alone. The digests tie
// the lists to their record: a list that another plan, or anyone, put in its
// place is refused by `read_plan` and by the tasks.
#pragma once

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "bn3_cluster/cluster_job.hpp"
#include "bn3_cluster/planner.hpp"
#include "common/file_lock.hpp"

namespace korvel::bn3_cluster {

inline constexpr std::string_view STATE_FOLDER = ".cluster";
inline constexpr std::string_view RECORD_NAME = "plan";

// A plan that is missing or can't be read; the text says which and what to do.
class PlanError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// No record at all: OUT is not a planned folder.
class PlanMissing : public PlanError {
 public:
  using PlanError::PlanError;
};

// Another plan of the same OUT is being made right now.
class PlanBusy : public PlanError {
 public:
  using PlanError::PlanError;
};

struct StoredPlan {
  std::string id;
  std::vector<std::vector<std::string>> lists;  // recording paths per task
  std::vector<std::string> digests;             // SHA-256 of each list's bytes
  ClusterJob job;                               // what the tasks run
};

std::filesystem::path state_folder(const std::filesystem::path& out_dir);
std::filesystem::path list_path(const std::filesystem::path& out_dir, std::size_t task);

// A fresh random id for a plan (hex).
std::string new_plan_id();

// Held while a plan of `out_dir` is made (the state folder is created with
// its parents): two plans written at once would mix their lists. Throws
// PlanBusy when another process holds it, filesystem_error when it can't be
// taken.
common::FileLock lock_for_planning(const std::filesystem::path& out_dir);

// Why no plan can be made in `out_dir`, or nullopt: its absolute name holds
// a control character, U+2028 or U+2029 (which the console shows escaped,
// so a line naming it could not be pasted back) or anything else the batch
// script refuses (`unlistable_reason`), or its state folder is there as a
// link, which the plan would follow, or as anything but a folder. Changes
// nothing.
std::optional<std::string> plan_folder_problem(const std::filesystem::path& out_dir);

// Replaces the plan in `out_dir` (created with its parents). Every path must
// pass `unlistable_reason`. Stale lists of an older, longer plan are removed.
void write_plan(const std::filesystem::path& out_dir, std::string_view id, const std::vector<TaskList>& lists,
                const ClusterJob& job = analysis_job());

// Throws PlanMissing when `out_dir` holds no plan, PlanError when its record
// or a list is damaged or is not the record's own.
StoredPlan read_plan(const std::filesystem::path& out_dir);

}  // namespace korvel::bn3_cluster
