// Benchmark of the atomic-write helper in an output folder that already holds
// many files, as a long job's result folder does: prints figures, asserts
// nothing.
//
//   build/release/bench/bench_atomic_write [--files 10000] [--writes 500]
//
// Cases, interleaved and repeated 5 times after one warm-up round:
//   empty   result writes into a folder holding nothing else;
//   full    the same writes into a folder already holding --files results.
// Each figure is the time of one result write (2 KB, as a typical result
// file), median and range over the repetitions. The ratio is full / empty:
// near 1 means a write's cost doesn't grow with the folder.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "common/atomic_write.hpp"
#include "common/stale_temporaries.hpp"
#include "common/temp_file.hpp"

namespace {

namespace fs = std::filesystem;
using korvel::common::Existing;
using korvel::common::FolderSync;
using korvel::common::StaleSweep;
using korvel::common::write_file_atomically;

// Microseconds per write of `writes` result files into `folder`, as one job
// writes them (one listing of the folder, its sync left to the job's end),
// the files removed again afterwards so every repetition starts alike.
double time_writes(const fs::path& folder, int writes, int round) {
  const std::string content(2000, 'c');
  std::vector<fs::path> written;
  StaleSweep sweep;
  FolderSync synced;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < writes; ++i) {
    const std::string stem = "r" + std::to_string(round) + "-" + std::to_string(i) + ".BirdNET.results";
    written.push_back(folder / (stem + ".csv"));
    write_file_atomically(written.back(), content, sweep, synced, Existing::replaced, stem);
  }
  const auto elapsed = std::chrono::steady_clock::now() - start;
  for (const auto& file : written) fs::remove(file);
  return std::chrono::duration<double, std::micro>(elapsed).count() / writes;
}

struct Summary {
  double median, low, high;
};

Summary summary(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return {values[values.size() / 2], values.front(), values.back()};
}

}  // namespace

int main(int argc, char** argv) {
  int files = 10000;
  int writes = 500;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view flag = argv[i];
    if (flag == "--files") files = std::atoi(argv[i + 1]);
    if (flag == "--writes") writes = std::atoi(argv[i + 1]);
  }
  char pattern[] = "/tmp/bench-atomic-write-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) return 1;
  const fs::path root = pattern;
  const fs::path empty = root / "empty";
  const fs::path full = root / "full";
  fs::create_directories(empty);
  fs::create_directories(full);
  for (int i = 0; i < files; ++i) std::ofstream(full / ("old" + std::to_string(i) + ".BirdNET.results.csv")) << "x";

  constexpr int REPEATS = 5;
  time_writes(empty, writes, -1);  // warm-up
  time_writes(full, writes, -1);
  std::vector<double> empty_times;
  std::vector<double> full_times;
  for (int round = 0; round < REPEATS; ++round) {
    empty_times.push_back(time_writes(empty, writes, round));
    full_times.push_back(time_writes(full, writes, round));
  }
  fs::remove_all(root);

  const Summary e = summary(empty_times);
  const Summary f = summary(full_times);
  std::printf("one result write, microseconds: median [min, max] over %d repetitions of %d writes\n", REPEATS, writes);
  std::printf("  empty folder         %8.1f [%.1f, %.1f]\n", e.median, e.low, e.high);
  std::printf("  folder of %6d files %8.1f [%.1f, %.1f]\n", files, f.median, f.low, f.high);
  std::printf("ratio full / empty (medians): %.2f\n", f.median / e.median);
}
