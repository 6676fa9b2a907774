// The taxonomy export: one "~"-separated line per acoustic label, with the
// class from the model's labels table and whether the geo model knows the
// species.
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "atomic_write.hpp"
#include "commands.hpp"
#include "csv.hpp"
#include "read_file.hpp"
#include "results.hpp"
#include "utf8.hpp"

namespace korvel::bn3 {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view LABELS_PREFIX = "labels_raw-";
constexpr std::string_view LABELS_SUFFIX = ".csv";
constexpr std::string_view BOM = "\xEF\xBB\xBF";

// Path.parent semantics: a bare name's parent is the working directory.
fs::path parent_of(const fs::path& p) { return p.has_parent_path() ? p.parent_path() : fs::path("."); }

// The first entry the listing yields whose name matches "labels_raw-*.csv"
// (case-sensitive); none when nothing matches or the folder can't be listed.
std::optional<fs::path> find_labels_file(const fs::path& folder) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.size() >= LABELS_PREFIX.size() + LABELS_SUFFIX.size() && name.starts_with(LABELS_PREFIX) &&
        name.ends_with(LABELS_SUFFIX)) {
      return it->path();
    }
  }
  return std::nullopt;
}

// sci_name -> class from the labels table; a later row replaces an earlier one.
std::unordered_map<std::string, std::string> read_classes(const fs::path& raw) {
  const std::string data = common::read_file(raw);
  if (common::find_invalid_utf8(data)) throw std::runtime_error("labels file is not valid UTF-8: " + raw.string());
  std::string_view text = data;
  if (text.starts_with(BOM)) text.remove_prefix(BOM.size());

  // The first line names the columns even when it is blank, as `birdnet`
  // reads the table; blank lines after it are skipped.
  const common::CsvTable table(text, ';');
  std::unordered_map<std::string, std::string> klass;
  if (table.size() == 0) return klass;
  if (!table.has_column("sci_name")) {
    throw std::runtime_error(std::string(table.header().empty()
                                             ? "labels file starts with a blank line, so it names no "
                                             : "labels file has no ") +
                             "sci_name column: " + raw.string());
  }
  for (std::size_t r = 0; r < table.size(); ++r) {
    // A short row names no species, or no class for it.
    const auto scientific = table.find_cell(r, "sci_name");
    if (!scientific) continue;
    klass[std::string(*scientific)] = std::string(table.cell(r, "class"));
  }
  return klass;
}

}  // namespace

int taxonomy(const Options& args, model::Library& library, const Console& /*console: prints nothing*/) {
  // Both models' files first, so that a first run without network names all
  // that are missing at once.
  const model::ModelKind kinds[] = {model::ModelKind::acoustic, model::ModelKind::geo};
  library.prepare(kinds);
  const std::unique_ptr<model::AcousticModel> acoustic = library.load_acoustic("3.0", "onnx");
  const std::unique_ptr<model::GeoModel> geo = library.load_geo("3.0", "onnx");

  std::unordered_set<std::string> known;
  for (const auto& label : geo->species_list()) known.insert(split_label(label).first);

  std::unordered_map<std::string, std::string> klass;
  if (const auto raw = find_labels_file(parent_of(parent_of(acoustic->model_path())))) klass = read_classes(*raw);

  std::string text;
  for (const auto& label : acoustic->species_list()) {
    const auto [latin, common] = split_label(label);
    const auto found = klass.find(latin);
    text += latin;
    text += '~';
    text += common;
    text += '~';
    if (found != klass.end()) text += found->second;
    text += '~';
    text += known.contains(latin) ? '1' : '0';
    text += '\n';
  }
  // Written only once both models and the labels table have been read.
  common::write_file_atomically(args.taxonomy.value_or(""), text, common::Existing::updated_in_place);
  return 0;
}

}  // namespace korvel::bn3
