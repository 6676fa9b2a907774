#include "model_library/files/model_files.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>
#include <unordered_map>
#include <unordered_set>

#include "common/csv.hpp"
#include "common/file_descriptor.hpp"
#include "common/posix_io.hpp"
#include "common/read_file.hpp"
#include "common/text_lines.hpp"
#include "common/utf8.hpp"
#include "model_library/files/labels_table.hpp"

namespace korvel::model {
namespace {

namespace fs = std::filesystem;

using common::CsvTable;
using common::errno_text;
using common::is_present;
using common::trim;

void require_utf8(std::string_view text, std::string_view what) {
  if (common::find_invalid_utf8(text)) throw Error(std::string(what) + " is not valid UTF-8");
}

std::string first_hex(const RemoteFile& file) { return file.sha256.substr(0, 12); }

std::string url_file_name(std::string_view url) {
  const auto slash = url.rfind('/');
  return std::string(slash == std::string_view::npos ? url : url.substr(slash + 1));
}

// pathlib.Path(text).expanduser() of Python 3.11 on POSIX: only a leading
// "~" or "~user" part is replaced, by HOME (even an empty one) or the
// password database, with trailing slashes dropped; a user without an entry
// is an error, as Python raises one.
std::string expand_user(const std::string& text) {
  if (!text.starts_with('~')) return text;
  const std::size_t slash = text.find('/');
  const std::string first = text.substr(0, slash);
  std::string home;
  bool found = false;
  if (first == "~") {
    if (const char* value = std::getenv("HOME"); value != nullptr) {
      home = value, found = true;
    } else if (const passwd* entry = ::getpwuid(::getuid()); entry != nullptr && entry->pw_dir != nullptr) {
      home = entry->pw_dir, found = true;
    }
  } else if (const passwd* entry = ::getpwnam(first.c_str() + 1); entry != nullptr && entry->pw_dir != nullptr) {
    home = entry->pw_dir, found = true;
  }
  while (home.size() > 1 && home.back() == '/') home.pop_back();
  if (found && home.empty()) home = "/";
  if (!found || home.starts_with('~')) {
    throw Error("Cannot find the home folder of " +
                (first == "~" ? std::string("this user") : "user " + first.substr(1)) + " for " + text);
  }
  std::size_t rest = slash == std::string::npos ? text.size() : slash;
  while (rest < text.size() && text[rest] == '/') ++rest;
  return rest < text.size() ? (fs::path(home) / text.substr(rest)).string() : home;
}

// pathlib.Path.resolve() (not strict): absolute, links resolved as far as
// the path exists, "." and ".." folded; "" is the working folder.
fs::path resolve(const std::string& text) {
  const fs::path absolute = fs::absolute(text.empty() ? fs::path(".") : fs::path(text));
  fs::path resolved;
  try {
    resolved = fs::weakly_canonical(absolute);
  } catch (const fs::filesystem_error&) {
    resolved = absolute.lexically_normal();  // a part that may not be looked at stays as written
  }
  if (!resolved.has_filename() && resolved.has_relative_path()) resolved = resolved.parent_path();
  return resolved;
}

}  // namespace

std::string read_file(const fs::path& file) {
  try {
    return common::read_file(file);
  } catch (const std::system_error& e) {
    throw Error("Cannot read " + file.string() + ": " + e.code().message());
  }
}

std::string_view kind_name(ModelKind kind) { return kind == ModelKind::acoustic ? "acoustic" : "geo"; }

KindFiles kind_files(const ModelLayout& layout, ModelKind kind) {
  return kind == ModelKind::acoustic ? KindFiles{layout.acoustic_labels, layout.acoustic_model}
                                     : KindFiles{layout.geo_labels, layout.geo_model};
}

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

Catalogue rebased(Catalogue catalogue, std::string_view base_url) {
  std::string base(base_url);
  if (!base.empty() && base.back() == '/') base.pop_back();
  for (RemoteFile* file : {&catalogue.acoustic_model, &catalogue.acoustic_labels_raw, &catalogue.geo_model,
                           &catalogue.geo_labels_raw, &catalogue.taxonomy}) {
    file->url = base + "/" + url_file_name(file->url);
  }
  return catalogue;
}

fs::path app_data_folder() {
  if (const char* chosen = std::getenv("BIRDNET_APP_DATA"); chosen != nullptr) return resolve(expand_user(chosen));
#if defined(_WIN32)
  const char* roaming = std::getenv("APPDATA");
  if (roaming == nullptr) throw Error("Cannot find the app-data folder: APPDATA is not set");
  return fs::path(roaming) / "birdnet";
#elif defined(__APPLE__)
  return fs::path(expand_user("~/Library/Application Support")) / "birdnet";
#else
  return fs::path(expand_user("~/.local/share")) / "birdnet";
#endif
}

ModelLayout model_layout(const fs::path& root, const Catalogue& catalogue) {
  const fs::path acoustic = root / "acoustic-models" / "v3.0";
  const fs::path geo = root / "geo-models" / "v3.0";
  ModelLayout layout;
  layout.acoustic_model = acoustic / "onnx" / ("model-fp32-" + first_hex(catalogue.acoustic_model) + ".onnx");
  layout.acoustic_model_legacy = acoustic / "onnx" / "model-fp32.onnx";
  layout.acoustic_labels = acoustic / "onnx" / "labels" / "en_us.txt";
  layout.acoustic_labels_raw = acoustic / ("labels_raw-" + first_hex(catalogue.acoustic_labels_raw) + ".csv");
  layout.acoustic_labels_raw_legacy = acoustic / "labels_raw.csv";
  layout.geo_model = geo / "onnx" / ("model-fp32-" + first_hex(catalogue.geo_model) + ".onnx");
  layout.geo_model_legacy = geo / "onnx" / "model-fp32.onnx";
  layout.geo_labels = geo / "onnx" / "labels" / "en_us.txt";
  layout.geo_labels_raw = geo / ("labels_raw-" + first_hex(catalogue.geo_labels_raw) + ".txt");
  layout.geo_labels_raw_legacy = geo / "labels_raw.txt";
  layout.taxonomy = root / "taxonomy-v3" / first_hex(catalogue.taxonomy) / url_file_name(catalogue.taxonomy.url);
  layout.taxonomy_legacy = root / "taxonomy_v3_0.csv";
  return layout;
}

std::vector<WantedFile> model_downloads(const fs::path& root, const Catalogue& catalogue,
                                        std::span<const ModelKind> kinds) {
  const ModelLayout layout = model_layout(root, catalogue);
  std::vector<WantedFile> wanted;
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
    add(model_download(layout, catalogue, kind));
  }
  return wanted;
}

std::vector<MissingFile> missing_files(const fs::path& root, std::span<const ModelKind> kinds) {
  std::vector<MissingFile> missing;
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
  const int rc = ::fstat(fd.get(), &info);
  const int err = errno;
  if (rc != 0) throw Error("Cannot read " + name + ": " + errno_text(err));
  if (S_ISDIR(info.st_mode)) throw Error("Cannot read " + name + ": it is a folder");
  if (!S_ISREG(info.st_mode)) throw Error("Cannot read " + name + ": it is not a regular file");
  if (info.st_size == 0) throw Error("The " + std::string(description) + " file " + model.string() + " is empty");
}

std::string acoustic_labels_text(std::string_view labels_raw_csv, std::string_view taxonomy_csv) {
  require_utf8(labels_raw_csv, "The acoustic labels table");
  require_utf8(taxonomy_csv, "The taxonomy");
  const CsvTable labels = labels_table(labels_raw_csv);
  const CsvTable taxonomy(taxonomy_csv, ',');
  // The acoustic labels share no code with the taxonomy, so they join on the
  // scientific name; a later taxonomy row wins.
  std::unordered_map<std::string_view, std::size_t> by_name;
  for (std::size_t r = 0; r < taxonomy.size(); ++r) {
    const std::string_view name = trim(taxonomy.cell(r, "sci_name"));
    if (!name.empty()) by_name[name] = r;
  }
  std::string text;
  for (std::size_t r = 0; r < labels.size(); ++r) {
    const std::string_view scientific = trim(labels.cell(r, "sci_name"));
    const std::string_view common = trim(labels.cell(r, "com_name"));
    if (scientific.empty() || common.empty()) continue;
    std::string_view name = common;
    if (const auto it = by_name.find(scientific); it != by_name.end()) {
      const std::string_view localized = trim(taxonomy.cell(it->second, "com_name"));
      if (!localized.empty()) name = localized;
    }
    if (!text.empty()) text += '\n';
    text.append(scientific).append("_").append(name);
  }
  return text;
}

std::string geo_labels_text(std::string_view labels_raw_tsv, std::string_view taxonomy_csv) {
  require_utf8(labels_raw_tsv, "The geo labels table");
  require_utf8(taxonomy_csv, "The taxonomy");
  struct Species {
    std::string_view code, scientific, common;
  };
  std::vector<Species> species;
  // Lines as Python's universal newlines give them: "\r\n", "\r" and "\n" end one.
  std::size_t line_number = 0;
  for (const std::string_view line : common::split_newlines(labels_raw_tsv)) {
    ++line_number;
    const auto tab1 = line.find('\t');
    const auto tab2 = tab1 == std::string_view::npos ? tab1 : line.find('\t', tab1 + 1);
    if (tab2 == std::string_view::npos) {
      throw Error("The geo labels table has no code, scientific and common name on line " +
                  std::to_string(line_number));
    }
    const auto tab3 = line.find('\t', tab2 + 1);
    species.push_back({line.substr(0, tab1), line.substr(tab1 + 1, tab2 - tab1 - 1),
                       line.substr(tab2 + 1, tab3 == std::string_view::npos ? tab3 : tab3 - tab2 - 1)});
  }

  std::unordered_map<std::string_view, std::string_view> label_name_by_code;
  for (const Species& s : species) label_name_by_code[s.code] = s.scientific;
  // Joined on the species code. Where the taxonomy gives one code to two
  // species, the row with the labels' own scientific name is kept, else the last.
  const CsvTable taxonomy(taxonomy_csv, ',');
  std::unordered_map<std::string_view, std::size_t> by_code;
  for (std::size_t r = 0; r < taxonomy.size(); ++r) {
    const std::string_view code = trim(taxonomy.cell(r, "species_code"));
    if (code.empty()) continue;
    if (const auto kept = by_code.find(code); kept != by_code.end()) {
      const auto label = label_name_by_code.find(code);
      if (label != label_name_by_code.end() && trim(taxonomy.cell(kept->second, "sci_name")) == label->second) {
        continue;
      }
    }
    by_code[code] = r;
  }

  std::string text;
  bool first = true;
  for (const Species& s : species) {
    std::string_view name = s.common;
    if (const auto it = by_code.find(s.code); it != by_code.end()) {
      const std::string_view localized = trim(taxonomy.cell(it->second, "com_name"));
      if (!localized.empty()) name = localized;
    }
    if (!first) text += '\n';
    first = false;
    text.append(s.scientific).append("_").append(name);
  }
  return text;
}

std::vector<std::string> read_labels(const fs::path& file) {
  const std::string text = read_file(file);
  require_utf8(text, "The labels file " + file.string());
  std::vector<std::string> labels;
  std::unordered_set<std::string_view> seen;
  for (const std::string_view line : common::split_lines(trim(text))) {
    if (seen.insert(line).second) labels.emplace_back(line);
  }
  if (labels.empty()) throw Error("The labels file " + file.string() + " is empty");
  return labels;
}

}  // namespace korvel::model
