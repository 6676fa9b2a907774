// The analysis command: gathering, skipping, one pooled prediction, a
// single-worker retry after a failure, and a final pass that accounts for every
// recording. Progress is judged by the result files, and by what this run
// published.
#include <algorithm>
#include <exception>
#include <filesystem>
#include <set>
#include <span>
#include <string>
#include <system_error>
#include <unordered_set>
#include <variant>
#include <vector>

#include "bn3/commands.hpp"
#include "bn3/diagnostics.hpp"
#include "bn3/job_output.hpp"
#include "bn3/results.hpp"
#include "bn3_shared/command_line.hpp"
#include "bn3_shared/console.hpp"
#include "bn3_shared/fixed_point.hpp"
#include "bn3_shared/inputs.hpp"
#include "bn3_shared/recording_outputs.hpp"
#include "common/utf8.hpp"

namespace korvel::bn3 {
namespace {

namespace fs = std::filesystem;
using Recordings = std::vector<fs::path>;

// Where a recording of the job stands. Skipping, the retry and the final
// pass all go by this one test.
enum class Standing {
  to_do,      // no result file
  finished,   // published by this run, or a result file from before
  unwritten,  // analysed, but its result file could not be written
};

// A result file is an existing regular file, links followed: a folder or a
// pipe of that name is none. One this run published counts whatever became
// of it since, and a write that failed this run isn't made good by a file
// from before.
// Every output of the job must be there for a recording to be finished.
Standing standing(const fs::path& p, const fs::path& out_dir, std::span<const OutputKind> kinds,
                  const ResultRecorder* recorder) {
  if (recorder != nullptr) {
    if (recorder->published(p)) return Standing::finished;
    if (recorder->unwritten().contains(p)) return Standing::unwritten;
  }
  return is_finished(out_dir, p, kinds) ? Standing::finished : Standing::to_do;
}

Recordings to_do(const fs::path& out_dir, const Recordings& files, std::span<const OutputKind> kinds,
                 const ResultRecorder* recorder = nullptr) {
  Recordings left;
  std::copy_if(files.begin(), files.end(), std::back_inserter(left),
               [&](const fs::path& p) { return standing(p, out_dir, kinds, recorder) == Standing::to_do; });
  return left;
}

// Status 1 for a job that leaves a recording without its result file because
// it could not be written, 0 otherwise.
int status_of(const fs::path& out_dir, const Recordings& files, std::span<const OutputKind> kinds,
              const ResultRecorder& recorder) {
  const bool left_unwritten = std::ranges::any_of(
      files, [&](const fs::path& p) { return standing(p, out_dir, kinds, &recorder) == Standing::unwritten; });
  return left_unwritten ? 1 : 0;
}

// Recordings that are no regular file, links followed (a FIFO, a socket, a
// device, a dangling link): given to no reader, since opening a FIFO blocks
// until someone writes to it, and reported as not read in the final pass.
using Unreadable = std::set<fs::path>;

Unreadable unreadable_kinds(const Recordings& files) {
  Unreadable unreadable;
  for (const auto& p : files) {
    if (!is_readable_kind(p)) unreadable.insert(p);
  }
  return unreadable;
}

std::vector<std::string> path_texts(const Recordings& files, const Unreadable& unreadable) {
  std::vector<std::string> texts;
  texts.reserve(files.size());
  for (const auto& p : files) {
    if (!unreadable.contains(p)) texts.push_back(p.string());
  }
  return texts;
}

// Preparing: the recordings of the job, less those that have a result when
// asked to skip them.
Recordings gather(const Options& args, const fs::path& out_dir, std::span<const OutputKind> kinds,
                  const Console& console) {
  Recordings files = non_empty(args.file_list) ? read_file_list(*args.file_list, console)
                                               : collect_audio(fs::path(args.input.value_or("")), console);
  console.print_line("Found " + std::to_string(files.size()) + " files to analyze");

  if (args.skip_existing_results) {
    Recordings todo = to_do(out_dir, files, kinds);
    if (todo.size() < files.size()) {
      console.print_line("Skipping " + std::to_string(files.size() - todo.size()) + " already analysed");
    }
    files = std::move(todo);
  }
  return files;
}

// What the final pass goes over: the last prediction's result and the
// recordings it covered.
struct Prediction {
  model::RunResult result;
  Recordings files;
};

// Predicting, and after an ordinary failure Recovering and at most one
// Retrying with a single worker. Gives the job's exit status instead when the
// recovery ends it. Everything thrown through predict is an ordinary failure
// here: the library's own errors and whatever on_file raised. Cancellation
// never arrives as an exception; it ends the process.
std::variant<Prediction, int> predict_with_retry(model::AcousticModel& model, model::AcousticSettings settings,
                                                 Recordings files, const Unreadable& unreadable, int workers,
                                                 ResultRecorder& recorder, const fs::path& out_dir,
                                                 std::span<const OutputKind> kinds, const Console& console) {
  const auto run = [&](const Recordings& todo, int n_workers) {
    settings.n_workers = n_workers;
    // Every result of the run is at its name, and reported, once it is over.
    struct WaitForResults {
      ResultRecorder& recorder;
      ~WaitForResults() { recorder.wait_for_results(); }
    } wait_for_results{recorder};
    const std::vector<std::string> inputs = path_texts(todo, unreadable);
    if (inputs.empty()) return model::RunResult{.unprocessed_files = std::vector<std::string>{}};
    return model.predict(inputs, settings, recorder.callback());
  };
  try {
    model::RunResult result = run(files, workers);
    return Prediction{std::move(result), std::move(files)};
  } catch (const std::exception& err) {
    explain(console, err.what());
  }
  // A recording whose result could not be written is not analysed again:
  // the write would fail as before, and it was reported.
  Recordings rest = to_do(out_dir, files, kinds, &recorder);
  if (rest.empty()) return status_of(out_dir, files, kinds, recorder);
  if (workers == 1) return 1;
  console.print_line("Retrying " + std::to_string(rest.size()) + " file(s) with 1 worker");
  recorder.restart_clock();
  try {
    model::RunResult result = run(rest, 1);
    return Prediction{std::move(result), std::move(rest)};
  } catch (const std::exception& err) {
    explain(console, err.what());
    return 1;
  }
}

// The final pass: every recording of the last prediction ends with a line, a
// recording the library could not read with "Could not read", one without a
// result file with an empty one.
void final_pass(const Prediction& prediction, const Unreadable& unreadable, const fs::path& out_dir,
                std::span<const OutputKind> kinds, ResultRecorder& recorder, const Console& console) {
  std::unordered_set<std::string> bad;
  if (const auto& unprocessed = prediction.result.get_unprocessed_files())
    bad.insert(unprocessed->begin(), unprocessed->end());

  for (const auto& p : prediction.files) {
    if (unreadable.contains(p) || bad.contains(absolute_text(p)) || bad.contains(p.string())) {
      console.print_line("Could not read " + p.string());
      continue;
    }
    // An unwritten one was reported already; a header-only file would claim
    // it has no detections.
    if (standing(p, out_dir, kinds, &recorder) != Standing::to_do) continue;
    if (recorder.write_empty_result(p)) console.print_line("Finished " + p.string() + " in 0.00 seconds");
  }
}

}  // namespace

AnalysisJob bn3_analysis() { return {.outputs = {result_csv_output()}, .wanted = {}}; }

int analyse(const Options& args, model::Library& library, const Console& console) {
  return analyse_job(args, bn3_analysis(), library, console);
}

int analyse_job(const Options& args, const AnalysisJob& job, model::Library& library, const Console& console) {
  // The library object is opened by the caller; a missing library has failed
  // there, before the output folder exists.
  const fs::path out_dir = args.output.value_or("");
  fs::create_directories(out_dir);
  const std::vector<OutputKind> kinds = output_kinds(job.outputs);

  const Recordings files = gather(args, out_dir, kinds, console);
  if (files.empty()) return 0;

  // Settings that no prediction takes are refused before the model is
  // loaded, which on a first run means a download, and are never retried.
  model::AcousticSettings settings = prediction_settings(args);
  settings.outputs = job.wanted;
  if (const auto problem = model::acoustic_settings_problem(settings)) {
    explain(console, *problem);
    return 1;
  }

  if (const std::string memory = memory_line(); !memory.empty()) console.print_line(memory);
  console.print_line("Loading " + std::string(model::MODEL_NAME) + " (downloads ~570 MB on first use)");
  const std::unique_ptr<model::AcousticModel> model = library.load_acoustic(model::MODEL_VERSION, model::MODEL_BACKEND);
  // A model without the outputs asked for fails here, naming what it has,
  // before any recording is read.
  if (job.on_model_loaded) job.on_model_loaded(*model);

  // Each result file is synced before its rename, the output folder once
  // when the job's writes are done.
  JobOutput output;
  ResultRecorder recorder(out_dir, console, output.sweep(), output.synced(), &output.publisher(), job.outputs);
  for (const auto& p : files) recorder.add_recording(p);
  // After loading, so the first completion line doesn't count it.
  recorder.restart_clock();

  const int workers = std::max(1, args.threads);
  const Unreadable unreadable = unreadable_kinds(files);
  const auto prediction =
      predict_with_retry(*model, settings, files, unreadable, workers, recorder, out_dir, kinds, console);
  if (const int* status = std::get_if<int>(&prediction)) return *status;
  final_pass(std::get<Prediction>(prediction), unreadable, out_dir, kinds, recorder, console);
  // Over the whole job: after a retry, the final pass saw only its part.
  return status_of(out_dir, files, kinds, recorder);
}

}  // namespace korvel::bn3
