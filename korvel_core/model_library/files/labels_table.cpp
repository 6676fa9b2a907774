#include "model_library/files/labels_table.hpp"

#include <system_error>

#include "common/posix_io.hpp"
#include "common/read_file.hpp"
#include "common/utf8.hpp"
#include "model_library.hpp"

namespace korvel::model {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view PREFIX = "labels_raw-";
constexpr std::string_view SUFFIX = ".csv";
constexpr std::string_view BOM = "\xEF\xBB\xBF";

// Path.parent: a bare name's parent is the working folder.

}  // namespace

common::CsvTable labels_table(std::string_view text) {
  if (text.starts_with(BOM)) text.remove_prefix(BOM.size());
  return common::CsvTable(text, ';');
}

std::optional<fs::path> find_labels_table(const fs::path& model_file) {
  std::error_code ec;
  fs::directory_iterator it(common::folder_of(common::folder_of(model_file)), ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.size() >= PREFIX.size() + SUFFIX.size() && name.starts_with(PREFIX) && name.ends_with(SUFFIX)) {
      return it->path();
    }
  }
  return std::nullopt;
}

std::unordered_map<std::string, std::string> species_classes(const fs::path& path) {
  const std::string data = common::read_file(path);
  if (common::find_invalid_utf8(data)) throw Error("labels file is not valid UTF-8: " + path.string());
  // The first line names the columns even when it is blank, as `birdnet`
  // reads the table; blank lines after it are skipped.
  const common::CsvTable table = labels_table(data);
  std::unordered_map<std::string, std::string> classes;
  if (table.size() == 0) return classes;
  if (!table.has_column("sci_name")) {
    throw Error(std::string(table.header().empty() ? "labels file starts with a blank line, so it names no "
                                                   : "labels file has no ") +
                "sci_name column: " + path.string());
  }
  for (std::size_t r = 0; r < table.size(); ++r) {
    // A short row names no species, or no class for it.
    const auto scientific = table.find_cell(r, "sci_name");
    if (!scientific) continue;
    classes[std::string(*scientific)] = std::string(table.cell(r, "class"));
  }
  return classes;
}

std::unordered_map<std::string, std::string> species_classes_beside(const fs::path& model_file) {
  const auto table = find_labels_table(model_file);
  return table ? model::species_classes(*table) : std::unordered_map<std::string, std::string>();
}

}  // namespace korvel::model
