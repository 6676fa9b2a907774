// The published records of the files behind the V3.0 ONNX models, which
// `birdnet` 1.3.1 downloads too, and the same records moved to another host
// (tests, mirrors).
#pragma once

#include <string>
#include <string_view>

#include "model_library/files/download.hpp"

namespace korvel::model {

struct Catalogue {
  RemoteFile acoustic_model;
  RemoteFile acoustic_labels_raw;
  RemoteFile geo_model;
  RemoteFile geo_labels_raw;
  RemoteFile taxonomy;
};

// The records `birdnet` 1.3.1 downloads from.
Catalogue published_catalogue();

// The catalogue with every address moved to `base_url` + "/" + its file name.
Catalogue rebased(Catalogue catalogue, std::string_view base_url);

// The last part of an address: the name the publisher gave the file.
std::string url_file_name(std::string_view url);

// The first 12 hex digits of the file's SHA-256, which its name in the
// app-data folder carries.
std::string first_hex(const RemoteFile& file);

}  // namespace korvel::model
