/*
 * Joins a model's raw labels table with the taxonomy to produce label text, and reads such text
 * back from a file. Both builders check the encoding first, index the taxonomy by a key, then walk
 * the labels table in its own order, so that order decides the order of the lines. The indexes
 * hold row numbers and string views rather than copies, so the input texts and the tables must
 * outlive them.
 */
#include "model_library/files/labels_text.hpp"

#include <unordered_map>
#include <unordered_set>

#include "common/csv.hpp"
#include "common/text_lines.hpp"
#include "common/utf8.hpp"
#include "model_library.hpp"
#include "model_library/files/labels_table.hpp"
#include "model_library/files/model_files.hpp"

namespace korvel::model {
namespace {

namespace fs = std::filesystem;

using common::CsvTable;
using common::trim;

void require_utf8(std::string_view text, std::string_view what) {
  if (common::find_invalid_utf8(text)) throw Error(std::string(what) + " is not valid UTF-8");
}

}  // namespace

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
    // Rows without a scientific name stay out of the index, so no label can join on an empty key.
    if (!name.empty()) by_name[name] = r;
  }
  std::string text;
  for (std::size_t r = 0; r < labels.size(); ++r) {
    const std::string_view scientific = trim(labels.cell(r, "sci_name"));
    const std::string_view common = trim(labels.cell(r, "com_name"));
    // A row lacking either name gives no line at all, so the text may have fewer lines than the
    // table has rows.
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
    // A missing first tab carries over as npos, so the one test below covers both tabs.
    const auto tab2 = tab1 == std::string_view::npos ? tab1 : line.find('\t', tab1 + 1);
    if (tab2 == std::string_view::npos) {
      throw Error("The geo labels table has no code, scientific and common name on line " +
                  std::to_string(line_number));
    }
    const auto tab3 = line.find('\t', tab2 + 1);
    // For "a\tb\tc\td" the tabs are at 1, 3 and 5, giving "a", "b" and "c"; further columns are
    // ignored. Without a third tab, the npos count takes the rest of the line.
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
      // If rows 4 and 9 share a code and row 4 has the labels' scientific name, row 9 is skipped;
      // if row 4 has another name, row 9 replaces it.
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
    // Order matters here: the geo model pairs label i with score i, and its loader compares the
    // label count with the output width. The views in the set point into the text read above,
    // which lives until the return.
    if (seen.insert(line).second) labels.emplace_back(line);
  }
  if (labels.empty()) throw Error("The labels file " + file.string() + " is empty");
  return labels;
}

}  // namespace korvel::model
