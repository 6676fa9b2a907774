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

struct CacheStatus {
  std::filesystem::path root;
  std::filesystem::path lock_file;  // downloaders take turns on this
  std::vector<MissingModelFile> missing;  // files a first run would download
};

// Where bn3 keeps its models: BIRDNET_APP_DATA, else the user data folder.
std::filesystem::path model_cache_folder();

// The files bn3's analysis loads from the cache under `root`, with the
// published records bn3 uses. A labels file that can be made from tables in
// the cache, and a model kept under its older name, need no download.
CacheStatus acoustic_cache_status(const std::filesystem::path& root);

}  // namespace korvel::bn3_cluster
