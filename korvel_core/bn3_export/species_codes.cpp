/*
 * Builds a map from scientific name to species code out of the acoustic model's labels table, and
 * answers lookups from it. A missing table or column leaves the map empty instead of failing, and
 * lookups then fall back to the label.
 */
#include "bn3_export/species_codes.hpp"

#include "common/csv.hpp"
#include "model_library/files/labels_table.hpp"
#include "model_library/files/model_files.hpp"

namespace korvel::bn3_export {

std::string SpeciesCodes::code_of(std::string_view scientific, std::string_view common) const {
  if (const auto it = by_scientific_name.find(std::string(scientific)); it != by_scientific_name.end())
    return it->second;
  return std::string(scientific) + "_" + std::string(common);
}

SpeciesCodes species_codes_in(const std::filesystem::path& app_data) {
  SpeciesCodes codes;
  const model::ModelLayout layout = model::model_layout(app_data, model::published_catalogue());
  codes.table = model::find_labels_table(layout.acoustic_model);
  if (!codes.table) return codes;
  const common::CsvTable table = model::labels_table(model::read_file(*codes.table));
  const std::string_view column = table.has_column("species_code") ? "species_code" : "code";
  // `table` is already set here, so a caller can tell a table without usable columns from no table
  // found.
  if (!table.has_column(column) || !table.has_column("sci_name")) return codes;
  for (std::size_t r = 0; r < table.size(); ++r) {
    const std::string_view code = table.cell(r, column);
    // A blank code is skipped so that code_of falls back to the label; of two rows with the same
    // name, the later code wins.
    if (!code.empty()) codes.by_scientific_name[std::string(table.cell(r, "sci_name"))] = std::string(code);
  }
  return codes;
}

}  // namespace korvel::bn3_export
