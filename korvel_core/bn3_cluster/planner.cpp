/*
 * Turns the recordings found into file lists of similar weight. leave_out_finished sets aside what
 * is finished, unreadable or unlistable and weighs the rest; split_into_lists groups those by
 * result name, deals the groups out by bytes and restores the given order within each list.
 */
#include "bn3_cluster/planner.hpp"

#include <algorithm>
#include <map>
#include <system_error>

#include "bn3_shared/fixed_point.hpp"
#include "bn3_shared/inputs.hpp"
#include "common/text_lines.hpp"
#include "common/utf8.hpp"

namespace korvel::bn3_cluster {

namespace fs = std::filesystem;

Gathered leave_out_finished(std::span<const fs::path> found, const fs::path& out_dir,
                            std::span<const bn3::OutputKind> outputs) {
  Gathered gathered;
  for (const auto& path : found) {
    // Tested first, so a recording that already has its results counts as done even if it is
    // unreadable or its name can't be listed.
    if (bn3::is_finished(out_dir, path, outputs)) {
      ++gathered.done;
      continue;
    }
    if (!bn3::is_readable_kind(path)) {
      gathered.unreadable.push_back(path);
      continue;
    }
    fs::path absolute = bn3::absolute_text(path);
    if (const auto reason = unlistable_reason(absolute.native())) {
      gathered.unlistable.emplace_back(absolute.native(), *reason);
      continue;
    }
    std::error_code ec;
    const std::uintmax_t bytes = fs::file_size(absolute, ec);  // gone since the walk: weighs nothing
    // On an error file_size returns the largest uintmax_t, which must not reach the byte sums.
    gathered.todo.push_back({std::move(absolute), ec ? 0 : bytes});
  }
  return gathered;
}

std::vector<TaskList> split_into_lists(std::span<const Recording> recordings, const fs::path& out_dir, int tasks) {
  struct Group {
    std::vector<std::size_t> members;  // indices into `recordings`, ascending
    std::uintmax_t bytes = 0;
  };
  std::vector<Group> groups;
  std::map<std::string, std::size_t> group_of_name;
  for (std::size_t i = 0; i < recordings.size(); ++i) {
    const std::string name = bn3::result_name(out_dir, recordings[i].path).native();
    // groups.size() is the index a new group is about to get; for a name seen before, try_emplace
    // changes nothing and `it` leads to the existing group.
    const auto [it, added] = group_of_name.try_emplace(name, groups.size());
    if (added) groups.emplace_back();
    groups[it->second].members.push_back(i);
    groups[it->second].bytes += recordings[i].bytes;
  }

  // Longest processing time first: a greedy split within 4/3 of the best.
  std::vector<std::size_t> order(groups.size());
  for (std::size_t g = 0; g < order.size(); ++g) order[g] = g;
  // Stable, so groups of equal size keep the order in which they were first seen and the same
  // input gives the same lists.
  std::ranges::stable_sort(order, [&](std::size_t a, std::size_t b) { return groups[a].bytes > groups[b].bytes; });

  // A task count below 1 is taken as 1. Without recordings there are no lists and no groups, so
  // the loop below never asks for the lightest of nothing.
  const std::size_t n_lists = std::min(groups.size(), static_cast<std::size_t>(std::max(tasks, 1)));
  std::vector<TaskList> lists(n_lists);
  std::vector<std::vector<std::size_t>> members(n_lists);
  for (const std::size_t g : order) {
    // With groups of 7, 5, 4 and 3 bytes and two lists, 7 goes to list 0, 5 and 4 to list 1 (9
    // bytes), and 3 to list 0 (10 bytes).
    const auto lightest = std::ranges::min_element(lists, {}, &TaskList::bytes);
    const auto k = static_cast<std::size_t>(lightest - lists.begin());
    lightest->bytes += groups[g].bytes;
    members[k].insert(members[k].end(), groups[g].members.begin(), groups[g].members.end());
  }
  // Within a list, bn3 sees the recordings in the order it would have on one
  // machine. Which of the recordings sharing a result file writes it last is
  // not fixed either way: bn3 decodes two recordings side by side even with
  // one worker.
  for (std::size_t k = 0; k < n_lists; ++k) {
    // Groups were appended by size, so the indices are out of order until sorted.
    std::ranges::sort(members[k]);
    for (const std::size_t i : members[k]) lists[k].recordings.push_back(recordings[i].path);
  }
  return lists;
}

std::optional<std::string> unlistable_reason(std::string_view path) {
  if (path.find_first_of("\r\n") != std::string_view::npos) return "its name has a line break";
  if (common::find_invalid_utf8(path)) return "its name is not valid UTF-8";
  if (common::trim(path).size() != path.size()) return "its name begins or ends with white space";
  if (path.starts_with("\xEF\xBB\xBF")) return "its name begins with a byte-order mark";
  return std::nullopt;
}

std::string size_text(std::uintmax_t bytes) {
  const auto value = static_cast<double>(bytes);
  // The unit is chosen by the exact byte count: 999 stays in bytes, 3400 is divided to 3.4 kB.
  if (bytes >= 1'000'000'000) return bn3::fixed_point(value / 1e9, 1) + " GB";
  if (bytes >= 1'000'000) return bn3::fixed_point(value / 1e6, 1) + " MB";
  if (bytes >= 1'000) return bn3::fixed_point(value / 1e3, 1) + " kB";
  return std::to_string(bytes) + " B";
}

}  // namespace korvel::bn3_cluster
