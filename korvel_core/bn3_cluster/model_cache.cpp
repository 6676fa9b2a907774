/*
 * Asks the model library for its cache folder and missing acoustic files, copying the answers into
 * a plain struct so that callers needn't include the library's header.
 */
#include "model_cache.hpp"

#include "model_files.hpp"

namespace korvel::bn3_cluster {

std::filesystem::path model_cache_folder() { return model::app_data_folder(); }

std::vector<MissingModelFile> missing_acoustic_files(const std::filesystem::path& root) {
  const model::ModelKind kinds[] = {model::ModelKind::acoustic};
  std::vector<MissingModelFile> missing;
  // Keeps the library's order; the result is empty when nothing is missing.
  for (const model::WantedFile& file : model::missing_model_files(root, model::published_catalogue(), kinds))
    missing.push_back({file.description, file.target});
  return missing;
}

}  // namespace korvel::bn3_cluster
