/*
 * Formats detection rows as the text of each export table. The row functions return rows without a
 * header, so a caller can put several recordings under one of the header constants. Tab-separated
 * formats pass names and paths through tsv_field and comma-separated ones through csv_field, while
 * times and confidences share the same number forms. SpeciesSummary works differently: it gathers
 * rows over many add() calls, and table() then returns the finished text with its header.
 */
#include "bn3_export/tables.hpp"

#include <algorithm>
#include <cmath>

#include "bn3_export/number_text.hpp"
#include "bn3_shared/fixed_point.hpp"

namespace korvel::bn3_export {

namespace {

// The model's band: Raven's upper edge never passes it.
constexpr double MODEL_FMAX = 15000;

// Tab-separated tables have no quoting: a tab or a line break inside a field
// would split it, so it becomes a space.
std::string tsv_field(std::string_view text) {
  std::string out(text);
  std::ranges::replace_if(out, [](char c) { return c == '\t' || c == '\n' || c == '\r'; }, ' ');
  return out;
}

std::string confidence_text(double confidence) { return bn3::fixed_point(confidence, 4); }

// Python's os.path.split, as Kaleidoscope's INDIR and FOLDER come from it.
std::pair<std::string, std::string> split_path(std::string_view path) {
  const std::size_t cut = path.rfind('/') == std::string_view::npos ? 0 : path.rfind('/') + 1;
  std::string head(path.substr(0, cut));
  // Trailing slashes go unless the head is nothing but slashes: "/data/site/a.wav" gives
  // "/data/site" and "a.wav", but "/a.wav" keeps "/" as its head.
  if (!head.empty() && head.find_first_not_of('/') != std::string::npos) {
    while (head.back() == '/') head.pop_back();
  }
  return {head, std::string(path.substr(cut))};
}

}  // namespace

// The row functions below write their fields by position, so a column added or moved here must
// change there too.
const std::string_view RAVEN_HEADER =
    "Selection\tView\tChannel\tBegin Time (s)\tEnd Time (s)\tLow Freq (Hz)\tHigh Freq (Hz)\tCommon Name\t"
    "Species Code\tConfidence\tBegin Path\tFile Offset (s)\n";
const std::string_view KALEIDOSCOPE_HEADER =
    "INDIR,FOLDER,IN FILE,OFFSET,DURATION,scientific_name,common_name,confidence,lat,lon,week,overlap,sensitivity\n";
const std::string_view COMBINED_HEADER = "Start (s),End (s),Scientific name,Common name,Confidence,File\n";
const std::string_view SUMMARY_HEADER =
    "Scientific name,Common name,Detections,Recordings,Best confidence,Best file,Best start (s),Best end (s)\r\n";

Band raven_band(const JobSettings& job, int sample_rate) {
  double high = sample_rate / 2.0;
  high = std::min(high, std::trunc(MODEL_FMAX / job.audio_speed));
  // The outer trunc is for half of an odd rate: 11025 Hz gives 5512.5, cut to 5512. With a rate of
  // 48000, fmax 15000 and speed 2, the edges are 24000, 7500 and 7500, so the upper edge is 7500.
  high = std::trunc(std::min(high, std::trunc(job.fmax / job.audio_speed)));
  const double low = std::max(0.0, std::trunc(job.fmin / job.audio_speed));
  return {static_cast<long>(low), static_cast<long>(high)};
}

std::string raven_rows(const std::vector<Detection>& rows, std::size_t first_selection, double offset, const Band& band,
                       const SpeciesCodes& codes, const RecordingText& recording) {
  std::string out;
  const std::string fixed = "\tSpectrogram 1\t1\t";
  const std::string band_text = "\t" + std::to_string(band.low) + "\t" + std::to_string(band.high) + "\t";
  const std::string path = tsv_field(recording.path);
  std::size_t selection = first_selection;
  for (const Detection& d : rows) {
    // Only the first two times carry the offset: a detection at 3 s with an offset of 60 gets
    // Begin Time 63.0 and File Offset 3.0. Selection numbers rise by one per row, so the next
    // recording in the same table has to start at first_selection + rows.size().
    out += std::to_string(selection++) + fixed + python_float_text(d.start + offset) + "\t" +
           python_float_text(d.end + offset) + band_text + tsv_field(d.common) + "\t" +
           tsv_field(codes.code_of(d.scientific, d.common)) + "\t" + confidence_text(d.confidence) + "\t" + path +
           "\t" + python_float_text(d.start) + "\n";
  }
  return out;
}

std::string audacity_labels(const std::vector<Detection>& rows) {
  std::string out;
  for (const Detection& d : rows) {
    out += python_float_text(d.start) + "\t" + python_float_text(d.end) + "\t" + tsv_field(d.scientific) + ", " +
           tsv_field(d.common) + "\t" + confidence_text(d.confidence) + "\n";
  }
  return out;
}

std::string kaleidoscope_rows(const std::vector<Detection>& rows, const RecordingText& recording,
                              const JobSettings& job) {
  const auto [folder, file] = split_path(recording.path);
  // The second split takes the folder apart: "/data/site/a.wav" gives INDIR "/data", FOLDER "site"
  // and IN FILE "a.wav".
  const auto [indir, folder_name] = split_path(folder);
  const std::string place = "," + csv_field(indir) + "," + csv_field(folder_name) + "," + csv_field(file) + ",";
  const std::string settings = "," + bn3::fixed_point(job.lat, 4) + "," + bn3::fixed_point(job.lon, 4) + "," +
                               std::to_string(job.week) + "," + python_float_text(job.overlap) + ",1.0\n";
  std::string out;
  for (const Detection& d : rows) {
    // substr(1) drops the comma that `place` starts with, since INDIR is the row's first field.
    // DURATION goes through the rounded difference, so that subtracting two decimal times leaves
    // no float residue in the table.
    out += place.substr(1) + python_float_text(d.start) + "," + decimal_difference_text(d.end, d.start) + "," +
           csv_field(d.scientific) + "," + csv_field(d.common) + "," + confidence_text(d.confidence) + settings;
  }
  return out;
}

std::string combined_rows(const std::vector<Detection>& rows, const RecordingText& recording) {
  const std::string path = csv_field(recording.path);
  std::string out;
  for (const Detection& d : rows) {
    out += python_float_text(d.start) + "," + python_float_text(d.end) + "," + csv_field(d.scientific) + "," +
           csv_field(d.common) + "," + confidence_text(d.confidence) + "," + path + "\n";
  }
  return out;
}

std::string csv_field(std::string_view text) {
  if (text.find_first_of(",\"\r\n") == std::string_view::npos) return std::string(text);
  std::string out = "\"";
  for (char c : text) {
    // An inner quote is written twice: the field a "b" becomes "a ""b""".
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

void SpeciesSummary::add(const std::vector<Detection>& rows, std::size_t recording, const RecordingText& text) {
  for (const Detection& d : rows) {
    Entry& entry = species_[{d.scientific, d.common}];
    // A recording is counted when its index differs from the species' last one, so all rows of a
    // recording must be added before the next one's: the order 0, 1, 0 would count three. The test
    // for no detections is needed because last_recording starts at 0, which is also a valid index.
    if (entry.detections == 0 || entry.last_recording != recording) ++entry.recordings;
    ++entry.detections;
    entry.last_recording = recording;
    // The first of equal bests stays: the job's order decides ties.
    if (d.confidence > entry.best) {
      entry.best = d.confidence;
      entry.best_confidence = confidence_text(d.confidence);
      entry.best_path = text.path;
      entry.best_start = python_float_text(d.start);
      entry.best_end = python_float_text(d.end);
    }
  }
}

std::string SpeciesSummary::table() const {
  std::vector<const std::pair<const std::pair<std::string, std::string>, Entry>*> order;
  for (const auto& item : species_) order.push_back(&item);
  // The map already yields its items by scientific, then common name; the stable sort keeps that
  // order among species with equal counts. `order` points into the map, which stays unchanged
  // meanwhile.
  std::ranges::stable_sort(order, [](auto* a, auto* b) { return a->second.detections > b->second.detections; });
  std::string out(SUMMARY_HEADER);
  for (const auto* item : order) {
    const auto& [name, e] = *item;
    out += csv_field(name.first) + "," + csv_field(name.second) + "," + std::to_string(e.detections) + "," +
           std::to_string(e.recordings) + "," + e.best_confidence + "," + csv_field(e.best_path) + "," + e.best_start +
           "," + e.best_end + "\r\n";
  }
  return out;
}

}  // namespace korvel::bn3_export
