#include "model_cache.hpp"

#include <system_error>

#include "model_files.hpp"

namespace korvel::bn3_cluster {

namespace fs = std::filesystem;

CacheStatus acoustic_cache_status(const fs::path& root) {
  const model::ModelLayout layout = model::model_layout(root, model::published_catalogue());
  const auto present = [](const fs::path& file) {
    std::error_code ec;
    return fs::exists(file, ec);
  };
  CacheStatus status{root, layout.lock_file, {}};
  if (!present(layout.acoustic_model) && !present(layout.acoustic_model_legacy))
    status.missing.push_back({"acoustic model v3.0", layout.acoustic_model});
  if (!present(layout.acoustic_labels)) {
    if (!present(layout.acoustic_labels_raw) && !present(layout.acoustic_labels_raw_legacy))
      status.missing.push_back({"acoustic model v3.0 labels", layout.acoustic_labels_raw});
    if (!present(layout.taxonomy) && !present(layout.taxonomy_legacy))
      status.missing.push_back({"v3.0 taxonomy", layout.taxonomy});
  }
  return status;
}

std::filesystem::path model_cache_folder() { return model::app_data_folder(); }

}  // namespace korvel::bn3_cluster
