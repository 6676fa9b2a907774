/*
 * Holds the records of the files to fetch and derives short names and mirror addresses from them.
 * The downloader checks what arrives against a record's size and digest, so address, size and
 * digest must change together.
 */
#include "model_library/files/catalogue.hpp"

namespace korvel::model {

std::string first_hex(const RemoteFile& file) { return file.sha256.substr(0, 12); }

// A query string would stay in the name, and an address ending in "/" gives an empty one.
std::string url_file_name(std::string_view url) {
  const auto slash = url.rfind('/');
  return std::string(slash == std::string_view::npos ? url : url.substr(slash + 1));
}

Catalogue published_catalogue() {
  return {
      {"https://zenodo.org/records/20703646/files/BirdNET+_V3.0-preview3.1_Global_11K_FP32.onnx", 541598502,
       "999bb627e8954516d6a222eb76438b896fafc3791c2d10e72f02147ccd562c05"},
      {"https://zenodo.org/records/20703646/files/BirdNET+_V3.0-preview3.1_Global_11K_Labels.csv", 809172,
       "8124b0ea2d187104c5e2cd95a0f937165647e20349c8fd34d4d5ef991821f8f0"},
      {"https://github.com/birdnet-team/geomodel/releases/download/v3.0.4/"
       "BirdNET+_Geomodel_V3.0.4_Global_14K_FP32.onnx",
       15503473, "0de81d222c23dcb6fa428e958b4dac978783191357e01b7268a103fc6f08e61a"},
      {"https://github.com/birdnet-team/geomodel/releases/download/v3.0.4/"
       "BirdNET+_Geomodel_V3.0.4_Global_14K_Labels.txt",
       671823, "8250b457e45d43fc3e77b5cbd06a1d311baf585ab9c51ed8d42e011d98534835"},
      {"https://github.com/birdnet-team/geomodel/raw/refs/tags/v3.0.4/taxonomy_v0.2-Jun2026.csv", 11078402,
       "98b27fc4a77c5e321c7bbf96f924fc4b58170de9688e79ebf3ea8263d522580a"},
  };
}

// Works on its own copy. One trailing slash of the base is dropped, so "host/m/" gives
// "host/m/taxonomy_v0.2-Jun2026.csv"; size and digest stay, so a mirror must serve the same bytes.
Catalogue rebased(Catalogue catalogue, std::string_view base_url) {
  std::string base(base_url);
  if (!base.empty() && base.back() == '/') base.pop_back();
  // A field added to Catalogue must be listed here too, or it keeps its published address.
  for (RemoteFile* file : {&catalogue.acoustic_model, &catalogue.acoustic_labels_raw, &catalogue.geo_model,
                           &catalogue.geo_labels_raw, &catalogue.taxonomy}) {
    file->url = base + "/" + url_file_name(file->url);
  }
  return catalogue;
}

}  // namespace korvel::model
