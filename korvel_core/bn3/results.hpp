// Detection rows, result files and the per-recording completion callback.
#pragma once

#include <array>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bn3/recording_output.hpp"
#include "bn3_shared/console.hpp"
#include "bn3_shared/inputs.hpp"
#include "common/batch_publisher.hpp"
#include "common/stale_temporaries.hpp"
#include "common/temp_file.hpp"
#include "model_library.hpp"

namespace korvel::bn3 {

inline constexpr std::array<std::string_view, 7> HEADER = {
    "Start (s)", "End (s)", "Scientific name", "Common name", "Confidence", "File", "model"};
inline constexpr std::string_view MODEL_TAG = "birdnet_v3.0";

using DetectionRow = std::array<std::string, 7>;
using PathMap = std::map<std::string, std::filesystem::path>;

// "Scientific_Common" -> {Scientific, Common}; the common name falls back to the
// scientific one when missing.
std::pair<std::string, std::string> split_label(std::string_view label);

// Writes the CSV atomically: through a temporary file of its own beside
// `path` ("<stem>.<pid>-<random>.tmp"), synced, then one rename; stale
// temporary files go by `sweep`'s listing, and the folder is recorded in
// `synced` for the job's end. On failure (a std::filesystem::filesystem_error)
// the file at `path` is left as it was.
void write_rows(const std::filesystem::path& path, std::span<const DetectionRow> rows, common::StaleSweep& sweep,
                common::FolderSync& synced);

// Recordings of this run whose result file could not be written.
using Unwritten = std::set<std::filesystem::path>;

// The console line for a recording whose result file could not be written:
// "Could not write the result file of {p}: {reason}".
void print_unwritten(const Console& console, const std::filesystem::path& recording,
                     const std::filesystem::filesystem_error& failure);

// Wall clock in seconds, shared by the driver and the completion callback.
double wall_clock_seconds();

// What the completion callback of one analysis holds: the job's recordings
// under the keys the library may report them by, the time of the last
// completion line, and the recordings whose result file could not be
// written. `on_file` is handed to the prediction; it and the driver take
// turns, never at once. Result files are written as by `write_rows`, with the
// job's `sweep` and `synced`. With a `publisher`, result files reach their names in
// its batches, and a recording's lines and its entry in `unwritten` follow on
// the publisher's thread: wait for it before reading `unwritten`. Without,
// the file, the lines and `unwritten` are done when `on_file` returns.
class ResultRecorder {
 public:
  // `console`, `sweep`, `synced` and `publisher` must outlive the recorder; a
  // publisher records into `synced` too. `outputs` are the files each
  // recording gets (bn3's result CSV unless told); its lines follow the last
  // of them, and a recording is unwritten when any of them failed.
  ResultRecorder(std::filesystem::path out_dir, const Console& console, common::StaleSweep& sweep,
                 common::FolderSync& synced, common::BatchPublisher* publisher = nullptr,
                 RecordingOutputs outputs = {result_csv_output()});
  ResultRecorder(const ResultRecorder&) = delete;
  ResultRecorder& operator=(const ResultRecorder&) = delete;

  // A recording of the job, in the job's input order: found by its text
  // made absolute (`by_input`) and by its lower-cased file name (`by_name`);
  // a later one of the same name replaces an earlier one there. Of two
  // recordings that share a result name, the later one's result is the
  // file's, whichever finishes first.
  void add_recording(const std::filesystem::path& recording);

  // Completion times are counted from `since`: the model's loading and a
  // failed prediction are no recording's time.
  void restart_clock(double since = wall_clock_seconds());
  double last_completion() const { return last_; }

  // One finished recording: its result file, then the completion line. A
  // result of no recording of the job is dropped; a result file that can't
  // be written is reported and its recording kept in `unwritten`, and the
  // prediction goes on with the others.
  void on_file(const model::FileResult& result);

  // `on_file` as the prediction takes it; valid as long as the recorder.
  model::FileCallback callback() {
    return [this](const model::FileResult& result) { on_file(result); };
  }

  // Returns once every result handed to the publisher is at its name and
  // reported.
  void wait_for_results() {
    if (publisher_ != nullptr) publisher_->wait();
  }

  const Unwritten& unwritten() const { return unwritten_; }

  // Whether this run published the recording's outputs (or those of a
  // recording of the same stem, which shares them), or left them out for
  // those of a later recording of the same stem. Such a recording is
  // finished whatever became of the files since: a host may move each result
  // away as it reads the completion line.
  bool published(const std::filesystem::path& recording) const {
    return superseded_.contains(recording) ||
           published_.contains(output_name(out_dir_, recording, outputs_.front().kind));
  }

  const RecordingOutputs& outputs() const { return outputs_; }

  // The final pass's result for a recording the library finished without
  // one: each output as it is without windows (a header-only result CSV), published now, or on failure the "Could not
  // write" line and an entry in `unwritten`. Whether it was written.
  bool write_empty_result(const std::filesystem::path& recording);

 private:
  std::optional<std::filesystem::path> find_recording(const std::string& text) const;
  // Whether a recording later in the job's order has taken `target` already.
  bool taken_by_a_later_one(const std::filesystem::path& target, const std::filesystem::path& recording) const;
  void print_lines(std::vector<std::string> lines);
  // What lets go of the descriptors this recorder holds.
  std::function<void()> free_descriptors();

  std::filesystem::path out_dir_;
  const Console& console_;
  common::StaleSweep& sweep_;
  common::FolderSync& synced_;
  common::BatchPublisher* publisher_;
  PathMap by_input_;
  PathMap by_name_;
  double last_;
  Unwritten unwritten_;
  std::set<std::filesystem::path> published_;  // by the name of the first output
  RecordingOutputs outputs_;
  // Input order: a recording's place in the job (the last, if named twice),
  // and per name of the first output the place of the recording whose
  // outputs it is to hold this run.
  std::size_t added_ = 0;
  std::map<std::filesystem::path, std::size_t> place_;
  std::map<std::filesystem::path, std::size_t> holder_place_;
  std::set<std::filesystem::path> superseded_;  // recordings whose outputs were left out
};

}  // namespace korvel::bn3
