// The library the front end opens: models found in the shared app-data folder
// (downloaded there on first use), then loaded from their files.
#include <string>
#include <utility>

#include "model_library.hpp"
#include "model_library/acoustic/model.hpp"
#include "model_library/files/download.hpp"
#include "model_library/files/model_files.hpp"
#include "model_library/runtime/runtime.hpp"

namespace korvel::model {
namespace {

// Both texts must match exactly: "3.0" passes, while "3" or "3.0.0" throws. The version is
// compared first, so when both are wrong the error names only the version.
void check_model(std::string_view kind, std::string_view version, std::string_view backend) {
  if (version != MODEL_VERSION) {
    throw Error("Unsupported " + std::string(kind) + " model version: " + std::string(version) +
                " (available: " + std::string(MODEL_VERSION) + ")");
  }
  if (backend != MODEL_BACKEND) {
    throw Error("Unsupported " + std::string(kind) + " model backend: " + std::string(backend) +
                " (available: " + std::string(MODEL_BACKEND) + ")");
  }
}

class AppDataLibrary final : public Library {
 public:
  explicit AppDataLibrary(LibrarySettings settings) : settings_(std::move(settings)) {}

  void prepare(std::span<const ModelKind> kinds) override {
    // Nothing is remembered from this call; the load methods look their files up again, which is
    // why loading also works without it.
    ensure_model_files(settings_.root, settings_.catalogue, kinds, settings_.download);
  }

  std::unique_ptr<AcousticModel> load_acoustic(std::string_view version, std::string_view backend) override {
    // Checked before the lookup, so an unsupported request fails without starting a download.
    check_model("acoustic", version, backend);
    const ModelFiles files = find_acoustic_files(settings_.root, settings_.catalogue, settings_.download);
    check_model_file(files.model, "acoustic model v3.0");
    // Our optimised copies live apart from the layout shared with birdnet.
    return load_acoustic_files(files, settings_.root / "korvel-cache" / "acoustic-v3.0", settings_.download.messages);
  }

  // Unlike the acoustic model, this one is loaded without a cache folder or message sink: no
  // optimised copy is involved, and the sink serves only the file lookup.
  std::unique_ptr<GeoModel> load_geo(std::string_view version, std::string_view backend) override {
    check_model("geo", version, backend);
    const ModelFiles files = find_geo_files(settings_.root, settings_.catalogue, settings_.download);
    check_model_file(files.model, "geo model v3.0");
    return load_geo_files(files);
  }

 private:
  // Set once at construction and shared by preparing and loading, so both work on the same root
  // and catalogue.
  LibrarySettings settings_;
};

}  // namespace

std::unique_ptr<Library> open_library(LibrarySettings settings) {
  return std::make_unique<AppDataLibrary>(std::move(settings));
}

// The sink's type is spelled out because bare braces could also mean LibrarySettings, and the
// overloads would be ambiguous.
std::unique_ptr<Library> open_library() { return open_library(MessageSink{}); }

std::unique_ptr<Library> open_library(MessageSink messages) {
  LibrarySettings settings;
  // The folder is resolved once, here: a later change of BIRDNET_APP_DATA does not move an open
  // library, and a home folder that can't be found throws before one exists.
  settings.root = app_data_folder();
  settings.download.messages = std::move(messages);
  return open_library(std::move(settings));
}

std::string runtime_version() { return runtime::onnxruntime_version(); }

void prepare_process() {
  // This writes environment variables, which is unsafe while another thread may be reading them.
  runtime::opt_out_of_telemetry();
  init_downloads();
}

}  // namespace korvel::model
