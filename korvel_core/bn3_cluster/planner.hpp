// Splitting one bn3 job into file lists for the tasks of a Slurm job array.
//
//   std::vector<Recording> todo = ...;            // in the order bn3 gathers them
//   std::vector<TaskList> lists = split_into_lists(todo, out_dir, 8);
//
// Recordings that share a result name stay in one list, so one bn3 run sees
// them all, as on a single machine. Lists are balanced by bytes of audio.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bn3_shared/recording_outputs.hpp"

namespace korvel::bn3_cluster {

struct Recording {
  std::filesystem::path path;
  std::uintmax_t bytes = 0;
};

struct TaskList {
  std::vector<std::filesystem::path> recordings;  // in the order they were given
  std::uintmax_t bytes = 0;
};

// What a plan starts from: the recordings bn3 would gather, less those that
// have a result in `out_dir` (bn3's own test), made absolute without
// resolving links so the tasks need not share our working folder.
struct Gathered {
  std::vector<Recording> todo;                                  // in gather order, with their sizes
  std::size_t done = 0;                                         // left out: they have a result
  std::vector<std::pair<std::string, std::string>> unlistable;  // path, reason
  // Not regular files (a FIFO, a device): no task is given them, as bn3
  // gives them to no reader; in gather order, as found.
  std::vector<std::filesystem::path> unreadable;
};
// A recording is finished when every one of `outputs` is there.
Gathered leave_out_finished(std::span<const std::filesystem::path> found, const std::filesystem::path& out_dir,
                            std::span<const bn3::OutputKind> outputs = std::span(&bn3::RESULT_CSV, 1));

// Groups `recordings` by result name and hands the groups, largest first, each
// to the list with the fewest bytes so far (ties: the lower index). Gives
// min(tasks, number of groups) lists, none empty. Deterministic.
std::vector<TaskList> split_into_lists(std::span<const Recording> recordings, const std::filesystem::path& out_dir,
                                       int tasks);

// Why `path` can't be written as one line of a bn3 file list (a line break,
// white space at either end, bytes that are not UTF-8, a leading byte-order
// mark), or nullopt when it can.
std::optional<std::string> unlistable_reason(std::string_view path);

// "812 B", "3.4 kB", "12.0 MB", "1.5 GB" (decimal units).
std::string size_text(std::uintmax_t bytes);

}  // namespace korvel::bn3_cluster
