#include "bn3_export/export_commands.hpp"

#include <algorithm>
#include <chrono>
#include <exception>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "bn3_export/clips.hpp"
#include "bn3_export/export_command_line.hpp"
#include "bn3_export/export_job.hpp"
#include "bn3_export/result_table.hpp"
#include "bn3_export/species_codes.hpp"
#include "bn3_export/tables.hpp"
#include "bn3_shared/inputs.hpp"
#include "bn3_shared/option_parser.hpp"
#include "bn3_shared/program_process.hpp"
#include "bn3_shared/version.hpp"
#include "common/atomic_write.hpp"
#include "common/batch_publisher.hpp"
#include "model_library.hpp"
#include "model_library/audio/audio.hpp"
#include "model_library/audio/decoder.hpp"

namespace korvel::bn3_export {

namespace {

namespace fs = std::filesystem;
using bn3::Console;

// A job-wide table, streamed into its temporary file as the recordings pass
// and renamed into place at the end: memory does not grow with the job. A
// write that fails (a full disk, a file-size limit) may have left part of a
// row: the table is then dropped whole, never published, and the failure
// reported once.
class JobTable {
 public:
  JobTable(const fs::path& target, std::string_view header, common::StaleSweep& sweep)
      : target_(target), temp_(std::in_place, common::prepare_replacement(target, header, sweep)) {}
  // Throws the first failure; a dropped table takes nothing more.
  void append(const std::string& text) {
    if (text.empty() || !temp_) return;
    try {
      temp_->write(text);
    } catch (...) {
      temp_.reset();
      throw;
    }
  }
  bool dropped() const { return !temp_; }
  void publish(common::FolderSync& synced) {
    if (!temp_) return;
    temp_->publish(target_, synced);
    temp_.reset();
  }
  void drop() { temp_.reset(); }

 private:
  fs::path target_;
  std::optional<common::TempFile> temp_;
};

// The list names the files Raven opens, so a tab stays; only a line break,
// which would split the entry, becomes a space.
std::string list_line(std::string path) {
  std::ranges::replace_if(path, [](char c) { return c == '\n' || c == '\r'; }, ' ');
  return path + "\n";
}

struct Tally {
  std::vector<std::size_t> detections;  // per recording, of those whose result was read
  std::size_t problems = 0;
};

class Export {
 public:
  Export(const ExportRequest& request, const Console& console) : request_(request), console_(console) {}
  int run();

 private:
  bool wants(Format format) const { return std::ranges::find(request_.formats, format) != request_.formats.end(); }
  void problem(const std::string& line) {
    console_.print_error_line(line);
    ++tally_.problems;
  }
  // Tries `write`; a failure is reported and counted, and the job goes on.
  template <typename Write>
  bool attempt(Write&& write) {
    try {
      write();
      return true;
    } catch (const std::exception& e) {
      problem(e.what());
      return false;
    }
  }
  void load_codes();
  void open_job_tables();
  void export_recording(std::size_t index, const MatchedRecording& recording);
  void publish_job_tables();
  // A recording's own file, published in a batch with the others as bn3
  // publishes its results: synced together, then renamed.
  void write_own_file(std::size_t recording, const fs::path& target, std::string_view content);
  common::TempFile prepare_own_file(const fs::path& target, std::string_view content);
  void collect_failed_publications();

  const ExportRequest& request_;
  const Console& console_;
  Tally tally_;
  SpeciesCodes codes_;
  common::StaleSweep sweep_;
  common::FolderSync synced_;
  common::BatchPublisher publisher_{std::chrono::seconds(1), synced_};
  std::mutex failures_mutex_;  // the publisher reports on its own thread
  std::vector<std::string> publish_failures_;
  std::set<std::size_t> failed_recordings_;
  std::set<std::size_t> incomplete_;  // recordings not everything asked was written of
  std::optional<JobTable> kaleidoscope_, combined_, raven_, raven_list_;
  bool job_tables_opened_ = true;
  std::size_t next_selection_ = 1;
  double offset_ = 0;  // the lengths of the recordings before, in seconds
  SpeciesSummary summary_;
  std::optional<ClipPicker> clips_;
};

common::TempFile Export::prepare_own_file(const fs::path& target, std::string_view content) {
  try {
    return common::prepare_replacement(target, content, sweep_);
  } catch (const fs::filesystem_error& failure) {
    if (failure.code() != std::errc::too_many_files_open && failure.code() != std::errc::too_many_files_open_in_system)
      throw;
  }
  // The files waiting for their batch hold two descriptors each: with those
  // published, the descriptors are the job's again (as bn3's results wait).
  publisher_.wait();
  return common::prepare_replacement(target, content, sweep_);
}

void Export::write_own_file(std::size_t recording, const fs::path& target, std::string_view content) {
  publisher_.publish(prepare_own_file(target, content), target, [this, recording](const fs::filesystem_error* failure) {
    if (failure == nullptr) return;
    const std::scoped_lock lock(failures_mutex_);
    publish_failures_.emplace_back(failure->what());
    failed_recordings_.insert(recording);
  });
}

void Export::collect_failed_publications() {
  publisher_.wait();
  const std::scoped_lock lock(failures_mutex_);
  for (const std::string& line : publish_failures_) problem(line);
  incomplete_.insert(failed_recordings_.begin(), failed_recordings_.end());
}

void Export::load_codes() {
  try {
    const fs::path root = model::app_data_folder();
    codes_ = species_codes_in(root);
    if (!codes_.table)
      console_.print_error_line("No labels table of the acoustic model in " +
                                (root / "acoustic-models" / "v3.0").string() +
                                ": Species Code gives each species' label instead");
  } catch (const std::exception& e) {
    console_.print_error_line(std::string("The labels table can't be read (") + e.what() +
                              "): Species Code gives each species' label instead");
  }
}

void Export::open_job_tables() {
  const fs::path& to = request_.to;
  job_tables_opened_ &= attempt([&] {
    if (wants(Format::kaleidoscope))
      kaleidoscope_.emplace(to / "BirdNET_Kaleidoscope.csv", KALEIDOSCOPE_HEADER, sweep_);
  });
  job_tables_opened_ &= attempt([&] {
    if (!wants(Format::combined)) return;
    try {
      combined_.emplace(to / "BirdNET_CombinedTable.csv", COMBINED_HEADER, sweep_);
      raven_.emplace(to / "BirdNET_SelectionTable.txt", RAVEN_HEADER, sweep_);
      raven_list_.emplace(to / "BirdNET_SelectionTable.list.txt", "", sweep_);
    } catch (...) {
      combined_.reset();
      raven_.reset();
      raven_list_.reset();
      throw;
    }
  });
}

void Export::export_recording(std::size_t index, const MatchedRecording& recording) {
  std::vector<Detection> rows;
  try {
    rows = read_result(recording.result);
  } catch (const std::exception& e) {
    problem(e.what());
    incomplete_.insert(index);
    return;
  }
  const RecordingText text{recording.absolute};
  const std::string stem(bn3::name_stem(recording.path.filename().string()));
  bool complete = true;

  // Raven's band needs the recording's rate, the job's table its length.
  std::optional<audio::MonoDecoder> audio;
  if (wants(Format::raven) || wants(Format::combined)) {
    try {
      audio.emplace(recording.path);
    } catch (const std::exception& e) {
      problem("Could not read " + recording.path.string() + " for its rate and length: " + e.what());
      complete = false;
    }
  }
  if (audio && wants(Format::raven)) {
    const Band band = raven_band(request_.job, audio->sample_rate());
    complete &= attempt([&] {
      write_own_file(index, request_.to / (stem + ".BirdNET.selection.table.txt"),
                     std::string(RAVEN_HEADER) + raven_rows(rows, 1, 0, band, codes_, text));
    });
  }
  if (wants(Format::audacity)) {
    complete &=
        attempt([&] { write_own_file(index, request_.to / (stem + ".BirdNET.results.txt"), audacity_labels(rows)); });
  }
  if (kaleidoscope_) complete &= attempt([&] { kaleidoscope_->append(kaleidoscope_rows(rows, text, request_.job)); });
  if (combined_) complete &= attempt([&] { combined_->append(combined_rows(rows, text)); });
  if (raven_ && audio) {
    // Raven pages through the listed recordings as one: each one's times
    // start where the one before it ends.
    const double duration = static_cast<double>(audio->frames()) / audio->sample_rate();
    const Band band = raven_band(request_.job, audio->sample_rate());
    complete &= attempt([&] {
      raven_->append(raven_rows(rows, next_selection_, offset_, band, codes_, text));
      raven_list_->append(list_line(text.path));
    });
    next_selection_ += rows.size();
    offset_ += duration;
  }
  summary_.add(rows, index, text);
  if (clips_) clips_->add(rows, index);
  if (!complete) incomplete_.insert(index);
  tally_.detections[index] = rows.size();
}

void Export::publish_job_tables() {
  // The job's Raven table and its list go together: Raven pages through the
  // list by the table's times.
  if (raven_ && (raven_->dropped() || raven_list_->dropped())) {
    raven_->drop();
    raven_list_->drop();
  }
  const auto published = [&](std::optional<JobTable>& table) {
    return !table || (!table->dropped() && attempt([&] { table->publish(synced_); }));
  };
  bool whole = job_tables_opened_;
  whole &= published(kaleidoscope_);
  whole &= published(combined_);
  if (published(raven_)) whole &= published(raven_list_);
  else {
    raven_list_->drop();
    whole = false;
  }
  // A job table holds every recording: without it, none is exported whole.
  if (!whole) {
    for (std::size_t i = 0; i < tally_.detections.size(); ++i) incomplete_.insert(i);
  }
  if (wants(Format::summary))
    attempt(
        [&] { common::write_file_atomically(request_.to / "BirdNET_Summary.csv", summary_.table(), sweep_, synced_); });
}

int Export::run() {
  std::error_code ec;
  if (!fs::is_directory(request_.results, ec)) {
    console_.print_error_line(std::string(PROGRAM) + ": error: " + request_.results.string() + " is no folder");
    return 1;
  }
  const std::vector<fs::path> recordings = request_.file_list ? bn3::read_file_list(*request_.file_list, console_)
                                                              : bn3::collect_audio(*request_.input, console_);
  // A folder is the whole job; one recording or a list is the part of it
  // the user asks for, and the folder's other results are none of its
  // business. INPUT is one recording by collect_audio's own test.
  const bool whole_folder = request_.input && !bn3::is_readable_kind(*request_.input);
  const ExportJob job =
      match_results(recordings, request_.results, whole_folder ? Unclaimed::listed : Unclaimed::ignored);
  for (const UnmatchedRecording& missing : job.without_result) {
    console_.print_error_line(missing.result_taken_by.empty()
                                  ? "No result for " + missing.path.string()
                                  : "No result for " + missing.path.string() + ": its result name is " +
                                        missing.result_taken_by.string() + "'s");
  }
  for (const fs::path& stray : job.results_without_recording)
    console_.print_error_line("No recording for " + stray.string());

  if (!attempt([&] {
        fs::create_directories(request_.to, ec);
        if (ec) throw fs::filesystem_error("cannot create a folder", request_.to, ec);
      }))
    return 1;
  if (wants(Format::raven) || wants(Format::combined)) load_codes();
  if (request_.clips) clips_.emplace(*request_.clips);
  open_job_tables();
  tally_.detections.assign(job.recordings.size(), 0);
  for (std::size_t i = 0; i < job.recordings.size(); ++i) export_recording(i, job.recordings[i]);
  publish_job_tables();
  collect_failed_publications();
  std::size_t clip_count = 0;
  if (clips_) {
    const ClipOutcome outcome = write_clips(clips_->chosen(), job.recordings, *request_.clips, sweep_, synced_);
    for (const std::string& line : outcome.problems) problem(line);
    clip_count = outcome.written;
  }
  synced_.sync();

  // The detections of the recordings exported whole: a table that could not
  // be written counts none of its rows.
  std::size_t detections = 0;
  for (std::size_t i = 0; i < job.recordings.size(); ++i) {
    if (!incomplete_.contains(i)) detections += tally_.detections[i];
  }
  console_.print_line("Exported " + std::to_string(job.recordings.size() - incomplete_.size()) + " of " +
                      std::to_string(job.recordings.size() + job.without_result.size()) + " recordings (" +
                      std::to_string(detections) + " detections, " + std::to_string(clip_count) + " clips); " +
                      std::to_string(job.without_result.size()) + " without a result, " +
                      std::to_string(job.results_without_recording.size()) + " results without a recording, " +
                      std::to_string(tally_.problems) + " problems");
  return job.without_result.empty() && tally_.problems == 0 ? 0 : 1;
}

}  // namespace

int run(const std::vector<std::string>& words, Console& console) {
  Request request;
  try {
    request = parse_request(words);
  } catch (const bn3::OptionError& e) {
    console.print_error_text(usage_text());
    console.print_error_line(std::string(PROGRAM) + ": error: " + e.message);
    return 2;
  }
  if (std::holds_alternative<HelpRequested>(request)) {
    console.print_text(help_text());
    return 0;
  }
  if (std::holds_alternative<VersionRequested>(request)) {
    console.print_text(std::string(PROGRAM) + " " + std::string(bn3::release()) + "\n");
    return 0;
  }
  // As bn3 does: usage errors and help in the streams as the process got
  // them, the job's lines in UTF-8, and from here on a signal cancels.
  console.switch_to_utf8();
  bn3::arm_stop();
  return Export(std::get<ExportRequest>(request), console).run();
}

}  // namespace korvel::bn3_export
