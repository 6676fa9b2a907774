// The half of the model files that fetches: downloads and the labels files
// made from them. Kept apart from the layout so that a program that only
// asks what is missing links no download code.
#include <system_error>

#include "common/atomic_write.hpp"
#include "common/file_lock.hpp"
#include "common/posix_io.hpp"
#include "model_library/files/labels_text.hpp"
#include "model_library/files/model_files.hpp"

namespace korvel::model {
namespace {

namespace fs = std::filesystem;

using common::is_present;

// Makes a model's en_us.txt from its labels table and the taxonomy, fetching
// those when missing, under the labels file's own lock.
void make_labels(const ModelLayout& layout, const Catalogue& catalogue, ModelKind kind,
                 const DownloadOptions& options) {
  const fs::path labels = kind_files(layout, kind).labels;
  const std::string model = std::string(kind_name(kind)) + " model v3.0";
  const common::FileLock lock = lock_for_download(lock_file_for(labels), model + " labels", options);
  if (is_present(labels)) return;
  const std::vector<WantedFile> inputs = labels_inputs(layout, catalogue, kind);
  ensure_files(inputs, options);
  const auto make_text = kind == ModelKind::acoustic ? &acoustic_labels_text : &geo_labels_text;
  try {
    // A reader never sees half of it, and two processes filling one cache never mix.
    if (labels.has_parent_path()) fs::create_directories(labels.parent_path());
    common::write_file_atomically(labels, make_text(read_file(inputs[0].target), read_file(inputs[1].target)));
  } catch (const Error& e) {
    throw Error("Cannot make the " + model + " labels " + labels.string() + ": " + e.what());
  } catch (const fs::filesystem_error& e) {
    throw Error("Cannot make the " + model + " labels " + labels.string() + ": " + e.code().message());
  }
}

}  // namespace

void ensure_model_files(const fs::path& root, const Catalogue& catalogue, std::span<const ModelKind> kinds,
                        const DownloadOptions& options) {
  const ModelLayout layout = model_layout(root, catalogue);
  // A cancelled download's ".part" is of no use (downloads start over), and
  // in a shared cache it could hold hundreds of MB.
  for (const ModelKind kind : kinds) {
    remove_stale_part(model_download(layout, catalogue, kind).target);
    for (const WantedFile& input : labels_inputs(layout, catalogue, kind)) remove_stale_part(input.target);
  }
  ensure_files(model_downloads(root, catalogue, kinds), options);
  for (const ModelKind kind : kinds) {
    if (!is_present(kind_files(layout, kind).labels)) make_labels(layout, catalogue, kind, options);
  }
}

ModelFiles find_acoustic_files(const fs::path& root, const Catalogue& catalogue, const DownloadOptions& options) {
  const ModelKind kinds[] = {ModelKind::acoustic};
  ensure_model_files(root, catalogue, kinds, options);
  const ModelLayout layout = model_layout(root, catalogue);
  return {layout.acoustic_model, layout.acoustic_labels};
}

ModelFiles find_geo_files(const fs::path& root, const Catalogue& catalogue, const DownloadOptions& options) {
  const ModelKind kinds[] = {ModelKind::geo};
  ensure_model_files(root, catalogue, kinds, options);
  const ModelLayout layout = model_layout(root, catalogue);
  return {layout.geo_model, layout.geo_labels};
}

}  // namespace korvel::model
