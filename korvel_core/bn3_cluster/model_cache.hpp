// Whether the model files a bn3 analysis needs are already in the cache, so a
// whole array can start without anyone downloading.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace korvel::bn3_cluster {

struct MissingModelFile {
  std::string what;  // "acoustic model v3.0"
  std::filesystem::path path;
};

// Where bn3 keeps its models: BIRDNET_APP_DATA, else the user data folder.
std::filesystem::path model_cache_folder();

// The files that bn3's analysis would download into the cache under `root`,
// as the model library itself decides it (older copies that a run would adopt
// count as missing: adopting them is a download's job).
std::vector<MissingModelFile> missing_acoustic_files(const std::filesystem::path& root);

}  // namespace korvel::bn3_cluster
