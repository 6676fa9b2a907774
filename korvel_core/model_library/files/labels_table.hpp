// The acoustic model's labels table, "labels_raw-<sha12>.csv" in the folder
// above the one that holds the model file: ";"-separated CSV in UTF-8 whose
// first row names the columns (sci_name, com_name, class, ...). One reader
// serves both uses, making en_us.txt and the classes of a loaded model.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "common/csv.hpp"

namespace korvel::model {

// The table in `text`; a byte-order mark at its start is skipped, so it never
// becomes part of the first column's name.
common::CsvTable labels_table(std::string_view text);

// The first entry named "labels_raw-*.csv" (case-sensitive) that the listing
// of the folder above `model_file`'s own yields; nullopt when none matches or
// that folder can't be listed. A bare file name's folder is the working one.
std::optional<std::filesystem::path> find_labels_table(const std::filesystem::path& model_file);

// sci_name -> class for every data row of the table at `path`, a later row
// replacing an earlier one; a table without a class column gives empty
// classes. Throws when the file can't be read or is not UTF-8, and Error when
// it has data rows but no sci_name column.
std::unordered_map<std::string, std::string> species_classes(const std::filesystem::path& path);

// The classes of the table that `find_labels_table(model_file)` finds; empty
// when there is none. What an acoustic model of this library answers for
// AcousticModel::species_classes.
std::unordered_map<std::string, std::string> species_classes_beside(const std::filesystem::path& model_file);

}  // namespace korvel::model
