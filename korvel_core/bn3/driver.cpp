// The analysis command: gathering, skipping, one pooled prediction, a
// single-worker retry after a failure, and a final pass that accounts for every
// recording. Progress is judged by the result files alone.
#include <algorithm>
#include <chrono>
#include <exception>
#include <filesystem>
#include <string>
#include <system_error>
#include <unordered_set>
#include <vector>

#include "commands.hpp"
#include "console.hpp"
#include "diagnostics.hpp"
#include "inputs.hpp"
#include "results.hpp"
#include "text.hpp"
#include "utf8.hpp"

namespace korvel::bn3 {
namespace {

namespace fs = std::filesystem;
using Recordings = std::vector<fs::path>;

Recordings without_result(const fs::path& out_dir, const Recordings& files) {
  Recordings left;
  std::copy_if(files.begin(), files.end(), std::back_inserter(left),
               [&](const fs::path& p) { return !has_result(out_dir, p); });
  return left;
}

std::vector<std::string> path_texts(const Recordings& files) {
  std::vector<std::string> texts;
  texts.reserve(files.size());
  for (const auto& p : files) texts.push_back(p.string());
  return texts;
}

}  // namespace

int analyse(const Options& args, model::Library& library, const Console& console) {
  // The library object is opened by the caller; a missing library has failed
  // there, before the output folder exists.
  const fs::path out_dir = args.output.value_or("");
  fs::create_directories(out_dir);

  Recordings files = non_empty(args.file_list) ? read_file_list(*args.file_list, console)
                                               : collect_audio(fs::path(args.input.value_or("")));
  console.print_line("Found " + std::to_string(files.size()) + " files to analyze");

  if (args.skip_existing_results) {
    Recordings todo = without_result(out_dir, files);
    if (todo.size() < files.size()) {
      console.print_line("Skipping " + std::to_string(files.size() - todo.size()) + " already analysed");
    }
    files = std::move(todo);
  }
  if (files.empty()) return 0;

  if (const std::string memory = memory_line(); !memory.empty()) console.print_line(memory);
  console.print_line("Loading BirdNET V3.0 (downloads ~570 MB on first use)");
  const std::unique_ptr<model::AcousticModel> model = library.load_acoustic("3.0", "onnx");

  PathMap by_input;
  PathMap by_name;
  for (const auto& p : files) by_input[absolute_text(p)] = p;
  for (const auto& p : files) by_name[common::to_lower(p.filename().string())] = p;
  // Read and written by on_file during a prediction, by us only between them.
  double last = wall_clock_seconds();
  Unwritten unwritten;
  // Result files finished within a second are synced together: one sync
  // each would cost a job of short recordings more than its analysis.
  common::BatchPublisher publisher(std::chrono::seconds(1));
  const model::FileCallback on_file = make_on_file(by_input, by_name, last, out_dir, unwritten, console, &publisher);

  const int workers = std::max(1, args.threads);
  model::AcousticSettings settings;
  settings.top_k = std::nullopt;
  settings.default_confidence_threshold = args.min_conf;
  settings.overlap_duration_s = args.overlap;
  settings.bandpass_fmin = args.fmin;
  settings.bandpass_fmax = args.fmax;
  settings.speed = args.audio_speed;
  settings.batch_size = std::max(1, args.batch_size);

  const auto run = [&](const Recordings& todo, int n_workers) {
    settings.n_workers = n_workers;
    // Every result of the run is at its name, and reported, once it is over.
    struct WaitForResults {
      common::BatchPublisher& publisher;
      ~WaitForResults() { publisher.wait(); }
    } wait_for_results{publisher};
    return model->predict(path_texts(todo), settings, on_file);
  };

  model::RunResult result;
  try {
    result = run(files, workers);
  } catch (const std::exception& err) {
    // Everything thrown through predict is an ordinary failure here: the
    // library's own errors and whatever on_file raised. Cancellation never
    // arrives as an exception; it ends the process.
    explain(console, err.what());
    Recordings rest = without_result(out_dir, files);
    if (rest.empty()) return 0;
    if (workers == 1) return 1;
    console.print_line("Retrying " + std::to_string(rest.size()) + " file(s) with 1 worker");
    last = wall_clock_seconds();
    try {
      result = run(rest, 1);
    } catch (const std::exception& err2) {
      explain(console, err2.what());
      return 1;
    }
    files = std::move(rest);
  }

  std::unordered_set<std::string> bad;
  if (const auto& unprocessed = result.get_unprocessed_files()) bad.insert(unprocessed->begin(), unprocessed->end());

  // A recording left without its result file, because it could not be
  // written, makes the job's status 1; the others are still accounted for.
  bool left_without_result = false;
  for (const auto& p : files) {
    if (bad.contains(absolute_text(p)) || bad.contains(p.string())) {
      console.print_line("Could not read " + p.string());
      continue;
    }
    if (has_result(out_dir, p)) continue;
    if (unwritten.contains(p)) {
      // Already reported; a header-only file would claim it has no detections.
      left_without_result = true;
      continue;
    }
    try {
      write_rows(result_name(out_dir, p), {});
    } catch (const fs::filesystem_error& failure) {
      print_unwritten(console, p, failure);
      left_without_result = true;
      continue;
    }
    console.print_line("Finished " + p.string() + " in 0.00 seconds");
  }
  return left_without_result ? 1 : 0;
}

}  // namespace korvel::bn3
