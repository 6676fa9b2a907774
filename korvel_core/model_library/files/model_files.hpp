// Where the V3.0 ONNX model files live and how missing ones arrive.
//
// The Python library `birdnet` (1.3.x) keeps them in its app-data folder, and
// a user who has it must not download 570 MB twice, so this library uses the
// same folder, layout and file names (model names carry the first 12 hex digits
// of the file's SHA-256):
//
//   <root>/acoustic-models/v3.0/labels_raw-<sha12>.csv      labels table (labels_table.hpp)
//   <root>/acoustic-models/v3.0/onnx/model-fp32-<sha12>.onnx
//   <root>/acoustic-models/v3.0/onnx/labels/en_us.txt       one "Scientific_Common" label per line
//   <root>/geo-models/v3.0/labels_raw-<sha12>.txt           code, scientific and common name, tab-separated
//   <root>/geo-models/v3.0/onnx/model-fp32-<sha12>.onnx
//   <root>/geo-models/v3.0/onnx/labels/en_us.txt
//   <root>/taxonomy-v3/<sha12>/<published name>.csv         common names shared by both models
//
// A file present under its name is used as it is: only checked bytes are ever
// renamed there, by `birdnet` and by us. Missing models are downloaded; missing
// en_us.txt label files are made from the labels table and the taxonomy the
// way `birdnet` makes them.
//
//   auto lib = korvel::model::open_library({.root = tmp});   // tests: any folder, any records
//   auto files = korvel::model::find_geo_files(tmp, korvel::model::published_catalogue(), {});
#pragma once

#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "model_library.hpp"
#include "model_library/files/catalogue.hpp"
#include "model_library/files/download.hpp"

namespace korvel::model {

struct ModelLayout {
  std::filesystem::path acoustic_model;
  std::filesystem::path acoustic_model_legacy;  // name used before names carried a digest
  std::filesystem::path acoustic_labels;
  std::filesystem::path acoustic_labels_raw;
  std::filesystem::path acoustic_labels_raw_legacy;
  std::filesystem::path geo_model;
  std::filesystem::path geo_model_legacy;
  std::filesystem::path geo_labels;
  std::filesystem::path geo_labels_raw;
  std::filesystem::path geo_labels_raw_legacy;
  std::filesystem::path taxonomy;
  std::filesystem::path taxonomy_legacy;
};

ModelLayout model_layout(const std::filesystem::path& root, const Catalogue& catalogue);

// Pieces of the layout that the fetching half shares.
struct KindFiles {
  std::filesystem::path labels;
  std::filesystem::path model;
};
std::string_view kind_name(ModelKind kind);
KindFiles kind_files(const ModelLayout& layout, ModelKind kind);
// A model's labels table and the taxonomy, from which its en_us.txt is made.
std::vector<WantedFile> labels_inputs(const ModelLayout& layout, const Catalogue& catalogue, ModelKind kind);
WantedFile model_download(const ModelLayout& layout, const Catalogue& catalogue, ModelKind kind);
// The whole file; throws Error naming it and the reason.
std::string read_file(const std::filesystem::path& file);

// The downloads that the named models may need, in the order they are
// fetched: a model's labels table and the taxonomy only while its en_us.txt
// is missing, and each file once.
std::vector<WantedFile> model_downloads(const std::filesystem::path& root, const Catalogue& catalogue,
                                        std::span<const ModelKind> kinds);

// Those of `model_downloads` that are not in place yet (an older copy that
// could be adopted counts as missing). Planning tools use it to tell whether
// a run would download.
std::vector<WantedFile> missing_model_files(const std::filesystem::path& root, const Catalogue& catalogue,
                                            std::span<const ModelKind> kinds);

// Fetches every missing file of the named models, or throws one DownloadError
// naming all that are still missing.
void ensure_model_files(const std::filesystem::path& root, const Catalogue& catalogue, std::span<const ModelKind> kinds,
                        const DownloadOptions& options);

// Throws Error, naming the file and the reason in words, unless `model` is a
// regular file that can be read and holds bytes. Run before the model is
// handed to ONNX Runtime, whose own messages say neither.
void check_model_file(const std::filesystem::path& model, std::string_view description);

// The model and labels files under `root`, downloaded or made when missing.
// Throws DownloadError (one line naming every missing file, its address, size
// and where it belongs) or Error.
ModelFiles find_acoustic_files(const std::filesystem::path& root, const Catalogue& catalogue,
                               const DownloadOptions& options);
ModelFiles find_geo_files(const std::filesystem::path& root, const Catalogue& catalogue,
                          const DownloadOptions& options);

// What `open_library()` uses; tests give a temporary root and loopback records.
struct LibrarySettings {
  std::filesystem::path root{};
  Catalogue catalogue = published_catalogue();
  DownloadOptions download{};
};

std::unique_ptr<Library> open_library(LibrarySettings settings);

}  // namespace korvel::model
