#include "bn3/results.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <compare>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <system_error>
#include <thread>
#include <vector>

#include "bn3_shared/console.hpp"
#include "bn3_shared/fixed_point.hpp"
#include "bn3_shared/inputs.hpp"
#include "common/temp_file.hpp"
#include "common/utf8.hpp"

namespace korvel::bn3 {

namespace fs = std::filesystem;

namespace {

void append_field(std::string& out, std::string_view field) {
  if (field.find_first_of(",\"\r\n") == std::string_view::npos) {
    out += field;
    return;
  }
  out += '"';
  for (const char c : field) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
}

template <typename Fields>
void append_record(std::string& out, const Fields& fields) {
  bool first = true;
  for (const auto& field : fields) {
    if (!first) out += ',';
    first = false;
    append_field(out, field);
  }
  out += "\r\n";
}

std::string last_component(std::string_view path_text) {
  const fs::path tidy = tidy_path(path_text);
  return tidy == "." ? std::string() : tidy.filename().native();
}

// Start times are counted the way equal numbers compare: 0.0 and -0.0 are one
// window; the total order only keeps the set well-formed should one be NaN.
struct StartLess {
  bool operator()(double a, double b) const { return std::strong_order(a + 0.0, b + 0.0) < 0; }
};

}  // namespace

namespace {

// split_label's two parts as views into the label, for the result writer's
// rows: a job may write millions.
std::pair<std::string_view, std::string_view> label_parts(std::string_view label) {
  const std::size_t cut = label.find('_');
  const std::string_view latin = label.substr(0, cut);
  if (cut == std::string_view::npos || cut + 1 == label.size()) return {latin, latin};
  return {latin, label.substr(cut + 1)};
}

}  // namespace

std::pair<std::string, std::string> split_label(std::string_view label) {
  const auto [latin, common] = label_parts(label);
  return {std::string(latin), std::string(common)};
}

namespace {

// `content` in a temporary file beside `path`, ready for its rename.
common::TempFile prepare_content(const fs::path& path, std::string_view content, common::StaleSweep& sweep) {
  const std::string stem(name_stem(path.filename().native()));
  // Earlier versions wrote every result through the one name "<stem>.tmp"; a
  // file of theirs left there is taken away, a link there is left alone.
  const fs::path fixed_temp = path.parent_path() / (stem + ".tmp");
  if (std::error_code ec; fs::is_regular_file(fs::symlink_status(fixed_temp, ec))) fs::remove(fixed_temp, ec);
  return common::prepare_replacement(path, content, sweep, stem);
}

// How long a result waits for a file descriptor, as the readers of
// recordings do: a shortage is the process's for a moment (files being
// read, results waiting for their batch), not the result's.
constexpr auto DESCRIPTOR_WAIT = std::chrono::seconds(30);
constexpr auto DESCRIPTOR_PAUSE = std::chrono::milliseconds(50);

bool is_descriptor_shortage(const fs::filesystem_error& failure) {
  return failure.code() == std::errc::too_many_files_open || failure.code() == std::errc::too_many_files_open_in_system;
}

// `prepare` again while it fails for want of a descriptor, for at most
// DESCRIPTOR_WAIT; the first time, `free_some` lets go of what we hold.
common::TempFile with_descriptors(const std::function<common::TempFile()>& prepare,
                                  const std::function<void()>& free_some) {
  const auto give_up = std::chrono::steady_clock::now() + DESCRIPTOR_WAIT;
  for (bool freed = false;; freed = true) {
    try {
      return prepare();
    } catch (const fs::filesystem_error& failure) {
      if (!is_descriptor_shortage(failure) || std::chrono::steady_clock::now() >= give_up) throw;
    }
    if (freed) std::this_thread::sleep_for(DESCRIPTOR_PAUSE);
    else free_some();
  }
}

std::string rows_content(std::span<const DetectionRow> rows) {
  std::string content;
  append_record(content, HEADER);
  for (const auto& row : rows) append_record(content, row);
  return content;
}

}  // namespace

void write_rows(const fs::path& path, std::span<const DetectionRow> rows, common::StaleSweep& sweep,
                common::FolderSync& synced) {
  prepare_content(path, rows_content(rows), sweep).publish(path, synced);
}

double wall_clock_seconds() {
  // A monotonic clock: the figures are only ever differences, and a clock
  // change during a run must not make them jump or go negative.
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

void print_unwritten(const Console& console, const fs::path& recording, const fs::filesystem_error& failure) {
  console.print_line("Could not write the result file of " + recording.native() + ": " + failure.code().message());
}

namespace {

std::string result_csv_content(const model::FileResult* res, const fs::path& src) {
  std::string content;
  append_record(content, HEADER);
  if (res == nullptr) return content;
  // Result files are UTF-8 whatever bytes the file system allowed in a name.
  const std::string file_column = common::utf8_lossy(src.filename().native());
  const auto& detections = res->to_dataframe().rows;
  // Rows go straight into the content, which grows once for most results: a
  // recording may have tens of thousands (a low --min_conf, a long recording).
  constexpr std::size_t ROW_BYTES_BESIDE_NAMES = 40;
  if (!detections.empty()) {
    const std::size_t names = detections.front().species_name.size() + file_column.size();
    content.reserve(content.size() + detections.size() * (names + ROW_BYTES_BESIDE_NAMES));
  }
  for (const model::Detection& r : detections) {
    // A window not scored (one row, no species, NaN), and a species the
    // model gave NaN or infinity for in a window it scored, which has no
    // confidence a result can hold: neither gets a row.
    if (!std::isfinite(r.confidence)) continue;
    const auto [latin, common] = label_parts(r.species_name);
    const std::string start = fixed_point(r.start_time, 1);
    const std::string end = fixed_point(r.end_time, 1);
    const std::string confidence = fixed_point(r.confidence, 4);
    append_record(content,
                  std::array<std::string_view, 7>{start, end, latin, common, confidence, file_column, MODEL_TAG});
  }
  return content;
}

}  // namespace

RecordingOutput result_csv_output() { return {RESULT_CSV, result_csv_content}; }

std::vector<OutputKind> output_kinds(const RecordingOutputs& outputs) {
  std::vector<OutputKind> kinds;
  for (const auto& output : outputs) kinds.push_back(output.kind);
  return kinds;
}

ResultRecorder::ResultRecorder(fs::path out_dir, const Console& console, common::StaleSweep& sweep,
                               common::FolderSync& synced, common::BatchPublisher* publisher, RecordingOutputs outputs)
    : out_dir_(std::move(out_dir)),
      console_(console),
      sweep_(sweep),
      synced_(synced),
      publisher_(publisher),
      last_(wall_clock_seconds()),
      outputs_(std::move(outputs)) {}

void ResultRecorder::add_recording(const fs::path& recording) {
  place_[recording] = added_++;
  by_input_[absolute_text(recording)] = recording;
  by_name_[common::to_lower(recording.filename().string())] = recording;
}

void ResultRecorder::restart_clock(double since) { last_ = since; }

std::optional<fs::path> ResultRecorder::find_recording(const std::string& text) const {
  if (const auto it = by_input_.find(text); it != by_input_.end()) return it->second;
  if (const auto it = by_name_.find(common::to_lower(last_component(text))); it != by_name_.end()) return it->second;
  return std::nullopt;
}

bool ResultRecorder::taken_by_a_later_one(const fs::path& target, const fs::path& recording) const {
  const auto holder = holder_place_.find(target);
  const auto place = place_.find(recording);
  return holder != holder_place_.end() && place != place_.end() && holder->second > place->second;
}

std::function<void()> ResultRecorder::free_descriptors() {
  // Results waiting for their batch hold two descriptors each.
  return [this] { wait_for_results(); };
}

void ResultRecorder::print_lines(std::vector<std::string> lines) {
  const auto print = [this, lines = std::move(lines)] {
    for (const std::string& line : lines) console_.print_line(line);
  };
  // After what is queued: a host reading the line finds the file in place.
  if (publisher_ != nullptr) return publisher_->then(print);
  print();
}

void ResultRecorder::on_file(const model::FileResult& res) {
  const model::ResultTable& table = res.to_dataframe();
  const double now = wall_clock_seconds();

  std::optional<fs::path> src;
  if (table.size() > 0) src = find_recording(table.rows.front().input);
  for (std::size_t i = 0; !src && i < res.inputs.size(); ++i) src = find_recording(res.inputs[i]);
  if (!src) return;

  // One result that can't be written (a name too long for the file system,
  // say) must not stop the others: it is reported, and the driver ends the
  // job with status 1.
  const auto report_unwritten = [this, src = *src](const fs::filesystem_error& failure) {
    print_unwritten(console_, src, failure);
    unwritten_.insert(src);
  };
  const fs::path key = output_name(out_dir_, *src, outputs_.front().kind);
  const std::string file_name = src->filename().native();
  std::vector<std::string> lines;
  if (std::ranges::find(outputs_, RESULT_CSV, &RecordingOutput::kind) != outputs_.end()) {
    std::set<double, StartLess> unscored;
    // A window not scored is one row with no species and a NaN confidence.
    for (const model::Detection& r : table.rows)
      if (std::isnan(r.confidence) && r.species_name.empty()) unscored.insert(r.start_time);
    if (!unscored.empty())
      lines.push_back(file_name + ": " + std::to_string(unscored.size()) + " window(s) of digital silence, not scored");
  }
  lines.push_back("Finished " + src->native() + " in " + fixed_point(now - last_, 2) + " seconds");
  // Recordings that share a result name: the files are the later one's in
  // the job's order, so a job gives the same bytes whatever the threads'
  // timing.
  if (taken_by_a_later_one(key, *src)) {
    superseded_.insert(*src);
    print_lines(std::move(lines));
    last_ = now;
    return;
  }
  holder_place_[key] = place_.at(*src);
  std::vector<std::pair<common::TempFile, fs::path>> prepared;
  try {
    for (const RecordingOutput& output : outputs_) {
      const fs::path target = output_name(out_dir_, *src, output.kind);
      const std::string content = output.content(&res, *src);
      prepared.emplace_back(
          with_descriptors([&] { return prepare_content(target, content, sweep_); }, free_descriptors()), target);
    }
  } catch (const fs::filesystem_error& failure) {
    if (publisher_ == nullptr) return report_unwritten(failure);
    return publisher_->then([report_unwritten, failure] { report_unwritten(failure); });
  }

  // The lines follow the last file's rename: a host that reads one finds the
  // files. The first failure among them makes the recording unwritten.
  const auto failed = std::make_shared<std::optional<fs::filesystem_error>>();
  auto done = [this, report_unwritten, src = *src, key, failed,
               lines = std::move(lines)](const fs::filesystem_error* failure) {
    if (failure != nullptr && !*failed) failed->emplace(*failure);
    if (*failed) return report_unwritten(**failed);
    unwritten_.erase(src);
    published_.insert(key);
    for (const std::string& line : lines) console_.print_line(line);
  };
  const auto note_failure = [failed](const fs::filesystem_error* failure) {
    if (failure != nullptr && !*failed) failed->emplace(*failure);
  };
  for (std::size_t i = 0; i < prepared.size(); ++i) {
    auto& [temp, target] = prepared[i];
    const bool last = i + 1 == prepared.size();
    if (publisher_ != nullptr) {
      publisher_->publish(std::move(temp), target, last ? common::BatchPublisher::Done(done) : note_failure);
      continue;
    }
    try {
      temp.publish(target, synced_);
      if (last) done(nullptr);
    } catch (const fs::filesystem_error& failure) {
      // Later files are not renamed: the recording is reported unwritten.
      return done(&failure);
    }
  }
  last_ = now;
}

bool ResultRecorder::write_empty_result(const fs::path& recording) {
  try {
    for (const RecordingOutput& output : outputs_) {
      const fs::path target = output_name(out_dir_, recording, output.kind);
      const std::string content = output.content(nullptr, recording);
      with_descriptors([&] { return prepare_content(target, content, sweep_); }, free_descriptors())
          .publish(target, synced_);
    }
  } catch (const fs::filesystem_error& failure) {
    print_unwritten(console_, recording, failure);
    unwritten_.insert(recording);
    return false;
  }
  unwritten_.erase(recording);
  published_.insert(output_name(out_dir_, recording, outputs_.front().kind));
  return true;
}

}  // namespace korvel::bn3
