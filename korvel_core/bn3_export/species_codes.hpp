// Raven's "Species Code" column: the code that the acoustic model's labels
// table gives a species, found in the app-data folder as bn3 finds it, never
// downloaded.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace korvel::bn3_export {

struct SpeciesCodes {
  // The labels table read, or nullopt when none was found.
  std::optional<std::filesystem::path> table;
  std::unordered_map<std::string, std::string> by_scientific_name;

  // The species' code, else its label ("Scientific_Common"), as Raven tables
  // of species without a code show them.
  std::string code_of(std::string_view scientific, std::string_view common) const;
};

// The codes of the labels table ("labels_raw-*.csv") that bn3 would read for
// the acoustic model under `app_data`: the column species_code (or code) by
// sci_name. A table without such a column gives no codes. Throws when the
// table can't be read or is not UTF-8.
SpeciesCodes species_codes_in(const std::filesystem::path& app_data);

}  // namespace korvel::bn3_export
