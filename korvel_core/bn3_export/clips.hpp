// Clips of the best detections of each species: the recording's own audio
// around each detection, as WAV files under one folder per species.
//
// A clip holds the mono mix that bn3's model hears, before it is resampled:
// at the recording's own rate, as 32-bit float, so that it decodes to the
// very samples of its span (frames round(t0 * rate) up to round(t1 * rate),
// the padding included and cut at the recording's ends).
#pragma once

#include <cstddef>
#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "bn3_export/export_command_line.hpp"
#include "bn3_export/export_job.hpp"
#include "bn3_export/result_table.hpp"
#include "common/atomic_write.hpp"

namespace korvel::bn3_export {

struct ClipCandidate {
  std::size_t recording = 0;  // index into the job's recordings
  std::size_t row = 0;        // the detection's place in its result file
  Detection detection;
};

using SpeciesName = std::pair<std::string, std::string>;  // scientific, common

// Keeps, for each species, the detections its clips are cut from: the best
// `top` (higher confidence first, the job's order deciding ties), of those at
// least `min_conf` when given. Memory grows with species times `top`, or
// with the detections above `min_conf` alone.
class ClipPicker {
 public:
  explicit ClipPicker(const ClipRequest& request) : request_(request) {}
  void add(const std::vector<Detection>& rows, std::size_t recording);
  // Best first within each species.
  std::map<SpeciesName, std::vector<ClipCandidate>> chosen() const;

 private:
  ClipRequest request_;
  std::map<SpeciesName, std::vector<ClipCandidate>> kept_;
};

struct ClipOutcome {
  std::size_t written = 0;
  std::vector<std::string> problems;  // one line each, for standard error
};

// The clip folder of a species and a clip's file name: safe as file names,
// at most 255 bytes.
std::string species_folder_name(const SpeciesName& species);
std::string clip_file_name(const std::filesystem::path& recording, const Detection& detection);

// Cuts and writes the chosen clips, each recording decoded once from its
// start; a recording that can't be read costs only its own clips.
ClipOutcome write_clips(const std::map<SpeciesName, std::vector<ClipCandidate>>& chosen,
                        const std::vector<MatchedRecording>& recordings, const ClipRequest& request,
                        common::StaleSweep& sweep, common::FolderSync& synced);

}  // namespace korvel::bn3_export
