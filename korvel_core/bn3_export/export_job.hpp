// Which recording each of a job's result files belongs to, by bn3's result
// names.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace korvel::bn3_export {

struct MatchedRecording {
  std::filesystem::path path;  // as gathered, tidied
  std::string absolute;        // made absolute without resolving: what the tables name
  std::filesystem::path result;
};

struct UnmatchedRecording {
  std::filesystem::path path;
  // Empty when no result stands at its name; else the recording whose
  // result it is (two recordings share a result name when their stems do).
  std::filesystem::path result_taken_by;
};

struct ExportJob {
  std::vector<MatchedRecording> recordings;  // in the job's order
  std::vector<UnmatchedRecording> without_result;
  std::vector<std::filesystem::path> results_without_recording;  // sorted
};

// Whether the results that no recording claims are the job's business: only
// when the job is a whole folder of recordings, as bn3 ran it. One
// recording, or a file list, names the recordings the user wants; the other
// results in the folder belong to other recordings of theirs.
enum class Unclaimed { listed, ignored };

// Each recording of `recordings` (bn3's order, a path given twice counted
// once) with its result file in `results`. Recordings that share a result
// name share one result, which bn3 wrote for the later one in the job's
// order: it goes to the last of them whose file name its rows give, else to
// the last. Result files in `results` that no recording claims are listed
// too, when `unclaimed` asks for them.
ExportJob match_results(const std::vector<std::filesystem::path>& recordings, const std::filesystem::path& results,
                        Unclaimed unclaimed);

}  // namespace korvel::bn3_export
