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
#include "results.hpp"
#include "text.hpp"

namespace korvel::bn3 {
namespace {

namespace fs = std::filesystem;
using Row = std::vector<std::string>;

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

// The labels table is a ';'-separated CSV: a field may be quoted, a quote in a
// quoted field is doubled, spaces belong to the field, records end at LF, CR LF
// or CR, a blank line gives an empty row. Hand-written because it is this small and a
// CSV library would still need these exact rules configured and checked; text
// after a closing quote is kept, as lenient CSV readers do.
std::vector<Row> parse_table(std::string_view text) {
  enum class State { field_start, unquoted, quoted, quote_in_quoted };
  std::vector<Row> rows;
  Row row;
  std::string field;
  State state = State::field_start;
  bool started = false;  // the current line has a character of a record

  const auto end_field = [&] {
    row.push_back(std::move(field));
    field.clear();
    state = State::field_start;
  };
  const auto end_record = [&] {
    if (started) {
      end_field();
      rows.push_back(std::move(row));
    }
    row.clear();
    field.clear();
    started = false;
    state = State::field_start;
  };

  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const bool line_end = c == '\n' || c == '\r';
    if (line_end && state != State::quoted) {
      if (started) {
        end_record();
      } else {
        rows.emplace_back();  // a blank line
      }
      if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
      continue;
    }
    started = true;
    switch (state) {
      case State::field_start:
        if (c == '"') state = State::quoted;
        else if (c == ';') end_field();
        else field += c, state = State::unquoted;
        break;
      case State::unquoted:
        if (c == ';') end_field();
        else field += c;
        break;
      case State::quoted:
        if (c == '"') state = State::quote_in_quoted;
        else field += c;
        break;
      case State::quote_in_quoted:
        if (c == '"') field += c, state = State::quoted;
        else if (c == ';') end_field();
        else field += c, state = State::unquoted;
        break;
    }
  }
  end_record();
  return rows;
}

// The last column of that name, as a reader keyed by column name would see it.
std::optional<std::size_t> column(const Row& header, std::string_view name) {
  std::optional<std::size_t> found;
  for (std::size_t i = 0; i < header.size(); ++i) {
    if (header[i] == name) found = i;
  }
  return found;
}

// sci_name -> class from the labels table; a later row replaces an earlier one.
std::unordered_map<std::string, std::string> read_classes(const fs::path& raw) {
  const std::string data = read_file_bytes(raw.string());
  if (find_invalid_utf8(data)) throw std::runtime_error("labels file is not valid UTF-8: " + raw.string());
  std::string_view text = data;
  if (text.starts_with(BOM)) text.remove_prefix(BOM.size());

  // The first line names the columns even when it is blank, as a CSV reader
  // keyed by column name takes it (and `birdnet` reads the table so); blank
  // lines after it are skipped.
  std::vector<Row> rows = parse_table(text);
  std::unordered_map<std::string, std::string> klass;
  if (rows.empty()) return klass;
  const Row header = rows.front();
  rows.erase(rows.begin());
  std::erase_if(rows, [](const Row& row) { return row.empty(); });
  if (rows.empty()) return klass;
  const auto sci = column(header, "sci_name");
  if (!sci) {
    throw std::runtime_error(std::string(header.empty() ? "labels file starts with a blank line, so it names no "
                                                        : "labels file has no ") +
                             "sci_name column: " + raw.string());
  }
  const auto cls = column(header, "class");
  for (const Row& row : rows) {
    // A short row names no species, or no class for it.
    if (*sci >= row.size()) continue;
    klass[row[*sci]] = cls && *cls < row.size() ? row[*cls] : std::string();
  }
  return klass;
}

}  // namespace

int taxonomy(const Options& args, model::Library& library) {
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
