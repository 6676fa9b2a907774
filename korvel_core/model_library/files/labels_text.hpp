// The labels files of the models: en_us.txt, one "Scientific_Common" label
// per line, made from a model's labels table and the taxonomy as `birdnet`
// makes it, and read as `birdnet` reads it.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace korvel::model {

// The en_us.txt text made from a model's labels table and the taxonomy:
// "Scientific_Common" lines joined by "\n", the taxonomy's `com_name` when it
// has one for the species, else the labels table's own name. The acoustic
// table is ";"-separated CSV joined on `sci_name`; the geo table is
// tab-separated code, scientific and common name, joined on `species_code`.
std::string acoustic_labels_text(std::string_view labels_raw_csv, std::string_view taxonomy_csv);
std::string geo_labels_text(std::string_view labels_raw_tsv, std::string_view taxonomy_csv);

// A labels file as `birdnet` reads one: UTF-8, trimmed of white space, split
// at line breaks (Unicode's included), duplicates dropped after their first
// appearance. Throws Error for an unreadable, non-UTF-8 or empty file.
std::vector<std::string> read_labels(const std::filesystem::path& file);

}  // namespace korvel::model
