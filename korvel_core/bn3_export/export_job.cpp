#include "bn3_export/export_job.hpp"

#include <algorithm>
#include <exception>
#include <map>
#include <set>
#include <system_error>

#include "bn3_export/result_table.hpp"
#include "bn3_shared/inputs.hpp"
#include "common/csv.hpp"
#include "common/read_file.hpp"

namespace korvel::bn3_export {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view RESULT_SUFFIX = ".BirdNET.results.csv";

// The "File" of the result's first row, or "" (no rows, not readable: the
// later read reports that).
std::string file_named_by(const fs::path& result) {
  try {
    const common::CsvTable table(without_byte_order_mark(common::read_file(result)), ',');
    return table.size() == 0 ? std::string() : std::string(table.cell(0, "File"));
  } catch (const std::exception&) {
    return {};
  }
}

std::vector<fs::path> unclaimed_results(const fs::path& results, const std::map<fs::path, fs::path>& claimed) {
  std::vector<fs::path> stray;
  std::error_code ec;
  for (fs::directory_iterator it(results, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.size() <= RESULT_SUFFIX.size() || !name.ends_with(RESULT_SUFFIX)) continue;
    std::error_code type_error;
    if (!fs::is_regular_file(it->path(), type_error)) continue;
    if (!claimed.contains(it->path().lexically_normal())) stray.push_back(it->path());
  }
  std::ranges::sort(stray);
  return stray;
}

}  // namespace

ExportJob match_results(const std::vector<fs::path>& recordings, const fs::path& results, Unclaimed unclaimed) {
  // Recordings by result name, each path once at its last place in the job:
  // bn3 counts a recording given twice at the later place.
  std::vector<const fs::path*> by_last_place;
  std::set<std::string> seen;
  for (auto it = recordings.rbegin(); it != recordings.rend(); ++it) {
    if (seen.insert(bn3::absolute_text(*it)).second) by_last_place.push_back(&*it);
  }
  std::ranges::reverse(by_last_place);
  std::vector<fs::path> order;
  std::map<fs::path, std::vector<fs::path>> by_result;
  for (const fs::path* place : by_last_place) {
    const fs::path& recording = *place;
    const fs::path result = bn3::result_name(results, recording).lexically_normal();
    auto& sharing = by_result[result];
    if (sharing.empty()) order.push_back(result);
    sharing.push_back(recording);
  }

  ExportJob job;
  std::set<std::string> owners;         // the recordings with a result, by absolute_text
  std::map<fs::path, fs::path> holder;  // result -> the recording it is the result of
  for (const fs::path& result : order) {
    const std::vector<fs::path>& sharing = by_result[result];
    if (!bn3::has_result(results, sharing.front())) continue;
    // bn3 keeps the later recording's result; its rows' file name can
    // only rule out the ones of other names (a later one bn3 could not read).
    fs::path chosen = sharing.back();
    if (sharing.size() > 1) {
      const std::string named = file_named_by(result);
      const auto it = std::ranges::find_if(sharing.rbegin(), sharing.rend(),
                                           [&](const fs::path& p) { return p.filename() == named; });
      if (it != sharing.rend()) chosen = *it;
    }
    owners.insert(bn3::absolute_text(chosen));
    holder[result] = chosen;
  }
  seen.clear();
  for (const fs::path& recording : recordings) {
    if (!seen.insert(bn3::absolute_text(recording)).second) continue;
    const fs::path result = bn3::result_name(results, recording).lexically_normal();
    if (owners.contains(bn3::absolute_text(recording))) {
      job.recordings.push_back({recording, bn3::absolute_text(recording), bn3::result_name(results, recording)});
      continue;
    }
    const auto taken = holder.find(result);
    job.without_result.push_back({recording, taken == holder.end() ? fs::path() : taken->second});
  }
  if (unclaimed == Unclaimed::listed) job.results_without_recording = unclaimed_results(results, holder);
  return job;
}

}  // namespace korvel::bn3_export
