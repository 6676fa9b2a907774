/*
 * Turns a root folder and a catalogue into the paths and download records of the model files, and
 * tells which of them are absent. Everything starts from the layout: small selectors pick one
 * model kind's paths from it, the download list is assembled from those, and the missing list is
 * that list with the present targets removed. Nothing here downloads or writes. A separate check
 * opens a model file to see that it is usable.
 */
#include "model_library/files/model_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "common/file_descriptor.hpp"
#include "common/posix_io.hpp"
#include "common/read_file.hpp"

namespace korvel::model {

namespace fs = std::filesystem;

using common::errno_text;
using common::is_present;

std::string read_file(const fs::path& file) {
  try {
    return common::read_file(file);
  } catch (const std::system_error& e) {
    // Turned into Error so that callers such as make_labels, which catches Error, can add what
    // they were doing to the message.
    throw Error("Cannot read " + file.string() + ": " + e.code().message());
  }
}

// Whatever is not acoustic counts as geo, here and in the selectors below, so a new kind would
// need a branch in each of them.
std::string_view kind_name(ModelKind kind) { return kind == ModelKind::acoustic ? "acoustic" : "geo"; }

KindFiles kind_files(const ModelLayout& layout, ModelKind kind) {
  return kind == ModelKind::acoustic ? KindFiles{layout.acoustic_labels, layout.acoustic_model}
                                     : KindFiles{layout.geo_labels, layout.geo_model};
}

// The order is a contract: make_labels passes element 0 to the text builder as the labels table
// and element 1 as the taxonomy.
std::vector<WantedFile> labels_inputs(const ModelLayout& layout, const Catalogue& catalogue, ModelKind kind) {
  const std::string model = std::string(kind_name(kind)) + " model v3.0";
  WantedFile taxonomy{catalogue.taxonomy, layout.taxonomy, "v3.0 taxonomy", layout.taxonomy_legacy};
  if (kind == ModelKind::acoustic) {
    return {{catalogue.acoustic_labels_raw, layout.acoustic_labels_raw, model + " labels",
             layout.acoustic_labels_raw_legacy},
            std::move(taxonomy)};
  }
  return {{catalogue.geo_labels_raw, layout.geo_labels_raw, model + " labels", layout.geo_labels_raw_legacy},
          std::move(taxonomy)};
}

WantedFile model_download(const ModelLayout& layout, const Catalogue& catalogue, ModelKind kind) {
  if (kind == ModelKind::acoustic) {
    return {catalogue.acoustic_model, layout.acoustic_model, "acoustic model v3.0", layout.acoustic_model_legacy};
  }
  return {catalogue.geo_model, layout.geo_model, "geo model v3.0", layout.geo_model_legacy};
}

ModelLayout model_layout(const fs::path& root, const Catalogue& catalogue) {
  const fs::path acoustic = root / "acoustic-models" / "v3.0";
  const fs::path geo = root / "geo-models" / "v3.0";
  ModelLayout layout;
  // With the digest in the name, a catalogue that lists different model bytes leads to a new path,
  // and the file under the former name no longer counts as present.
  layout.acoustic_model = acoustic / "onnx" / ("model-fp32-" + first_hex(catalogue.acoustic_model) + ".onnx");
  layout.acoustic_model_legacy = acoustic / "onnx" / "model-fp32.onnx";
  layout.acoustic_labels = acoustic / "onnx" / "labels" / "en_us.txt";
  // find_labels_table searches two folders above the model file for this prefix and suffix, so the
  // name and the folder must change together with it.
  layout.acoustic_labels_raw = acoustic / ("labels_raw-" + first_hex(catalogue.acoustic_labels_raw) + ".csv");
  layout.acoustic_labels_raw_legacy = acoustic / "labels_raw.csv";
  layout.geo_model = geo / "onnx" / ("model-fp32-" + first_hex(catalogue.geo_model) + ".onnx");
  layout.geo_model_legacy = geo / "onnx" / "model-fp32.onnx";
  layout.geo_labels = geo / "onnx" / "labels" / "en_us.txt";
  layout.geo_labels_raw = geo / ("labels_raw-" + first_hex(catalogue.geo_labels_raw) + ".txt");
  layout.geo_labels_raw_legacy = geo / "labels_raw.txt";
  // Here the digest names the folder, and the file keeps the name from its URL.
  layout.taxonomy = root / "taxonomy-v3" / first_hex(catalogue.taxonomy) / url_file_name(catalogue.taxonomy.url);
  layout.taxonomy_legacy = root / "taxonomy_v3_0.csv";
  return layout;
}

std::vector<WantedFile> model_downloads(const fs::path& root, const Catalogue& catalogue,
                                        std::span<const ModelKind> kinds) {
  const ModelLayout layout = model_layout(root, catalogue);
  std::vector<WantedFile> wanted;
  // Both kinds list the same taxonomy target. With both labels files absent, the list has five
  // entries instead of six: acoustic table, taxonomy, acoustic model, geo table, geo model.
  const auto add = [&](WantedFile file) {
    for (const WantedFile& w : wanted) {
      if (w.target == file.target) return;
    }
    wanted.push_back(std::move(file));
  };
  for (const ModelKind kind : kinds) {
    if (!is_present(kind_files(layout, kind).labels)) {
      for (WantedFile& input : labels_inputs(layout, catalogue, kind)) add(std::move(input));
    }
    // Added even when the model is already on disk; missing_model_files does the filtering by
    // presence.
    add(model_download(layout, catalogue, kind));
  }
  return wanted;
}

std::vector<MissingFile> missing_files(const fs::path& root, std::span<const ModelKind> kinds) {
  std::vector<MissingFile> missing;
  // The loop keeps the returned vector alive until it ends, so its strings and paths can be moved
  // out.
  for (WantedFile& file : missing_model_files(root, published_catalogue(), kinds))
    missing.push_back({std::move(file.description), std::move(file.target)});
  return missing;
}

std::vector<WantedFile> missing_model_files(const fs::path& root, const Catalogue& catalogue,
                                            std::span<const ModelKind> kinds) {
  std::vector<WantedFile> missing = model_downloads(root, catalogue, kinds);
  std::erase_if(missing, [](const WantedFile& w) { return is_present(w.target); });
  return missing;
}

void check_model_file(const fs::path& model, std::string_view description) {
  const std::string name = "the " + std::string(description) + " file " + model.string();
  // Non-blocking, so that a FIFO under the model's name can't hang the check.
  const common::FileDescriptor fd(::open(model.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd) throw Error("Cannot read " + name + ": " + errno_text(errno));
  struct stat info{};
  // Asking the open descriptor, not the path, makes the answers describe the very file that was
  // opened.
  const int rc = ::fstat(fd.get(), &info);
  // Saved at once, because building the message below may change errno.
  const int err = errno;
  if (rc != 0) throw Error("Cannot read " + name + ": " + errno_text(err));
  // Opening a folder read-only succeeds, so only its mode reveals it.
  if (S_ISDIR(info.st_mode)) throw Error("Cannot read " + name + ": it is a folder");
  if (!S_ISREG(info.st_mode)) throw Error("Cannot read " + name + ": it is not a regular file");
  // Comes after the type checks because the size is a byte count of contents only for a regular
  // file.
  if (info.st_size == 0) throw Error("The " + std::string(description) + " file " + model.string() + " is empty");
}

}  // namespace korvel::model
