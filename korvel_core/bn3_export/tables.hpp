// The tables of each format as text, from a recording's detection rows. The
// column layouts and number forms are birdnet-analyzer 2.4's wherever it
// writes that table; its quirks that break a tool are left out (see the
// README's list).
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bn3_export/export_command_line.hpp"
#include "bn3_export/result_table.hpp"
#include "bn3_export/species_codes.hpp"

namespace korvel::bn3_export {

// Raven's band in Hz: the job's band divided by its audio speed, the upper
// edge at most half the recording's rate and 15000 Hz (the model's band),
// both cut to whole Hz.
struct Band {
  long low = 0, high = 0;
};
Band raven_band(const JobSettings& job, int sample_rate);

// A recording as the tables name it.
struct RecordingText {
  std::string path;  // absolute, not resolved
};

extern const std::string_view RAVEN_HEADER;
extern const std::string_view KALEIDOSCOPE_HEADER;
extern const std::string_view COMBINED_HEADER;
extern const std::string_view SUMMARY_HEADER;

// A Raven table's rows, Selection counted on from `first_selection`; times
// moved later by `offset` seconds, File Offset kept within the recording.
std::string raven_rows(const std::vector<Detection>& rows, std::size_t first_selection, double offset, const Band& band,
                       const SpeciesCodes& codes, const RecordingText& recording);

// Audacity's label track: start, end, "Scientific, Common", confidence.
std::string audacity_labels(const std::vector<Detection>& rows);

std::string kaleidoscope_rows(const std::vector<Detection>& rows, const RecordingText& recording,
                              const JobSettings& job);

std::string combined_rows(const std::vector<Detection>& rows, const RecordingText& recording);

// A CSV field as RFC 4180 writes it: in double quotes, with each inner one
// doubled, when it holds a comma, a double quote or a line break.
std::string csv_field(std::string_view text);

// One row per species over the whole job: how many detections, in how many
// recordings, and the best of them.
class SpeciesSummary {
 public:
  void add(const std::vector<Detection>& rows, std::size_t recording, const RecordingText& text);
  // Most detected first, then by scientific and common name; CR LF line ends
  // as in bn3's result files.
  std::string table() const;

 private:
  struct Entry {
    std::size_t detections = 0, recordings = 0;
    std::size_t last_recording = 0;
    double best = -1;
    std::string best_confidence, best_path, best_start, best_end;
  };
  std::map<std::pair<std::string, std::string>, Entry> species_;
};

}  // namespace korvel::bn3_export
