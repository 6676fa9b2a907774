// The plan of an array job, kept in OUT/.cluster/ beside the results:
//
//   plan           the record: an id, the number of lists and of recordings
//   list_0 ...     one bn3 file list per array task (absolute paths, UTF-8, LF)
//   bn3-array.sh   the batch script, once written
//   logs/          the tasks' console output
//
// A new plan first removes the record, so tasks of an older array that start
// later find no matching id and leave the new lists alone.
#pragma once

#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "planner.hpp"

namespace korvel::bn3_cluster {

inline constexpr std::string_view STATE_FOLDER = ".cluster";
inline constexpr std::string_view RECORD_NAME = "plan";

// A plan that is missing or can't be read; the text says which and what to do.
class PlanError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct StoredPlan {
  std::string id;
  std::vector<std::vector<std::string>> lists;  // recording paths per task
};

std::filesystem::path state_folder(const std::filesystem::path& out_dir);
std::filesystem::path list_path(const std::filesystem::path& out_dir, std::size_t task);

// A fresh random id for a plan (hex).
std::string new_plan_id();

// Replaces the plan in `out_dir` (created with its parents). Every path must
// pass `unlistable_reason`. Stale lists of an older, longer plan are removed.
void write_plan(const std::filesystem::path& out_dir, std::string_view id, const std::vector<TaskList>& lists);

// Throws PlanError when `out_dir` holds no readable plan.
StoredPlan read_plan(const std::filesystem::path& out_dir);

}  // namespace korvel::bn3_cluster
