/*
 * Turns a cache root and a catalogue into local paths, fetches what is absent and derives the
 * labels files from the downloaded tables. A request goes from find_acoustic_files or
 * find_geo_files to ensure_model_files, which clears stale partial downloads, fetches, and then
 * makes the labels under a lock; the paths are returned last. The label makers check their input
 * as UTF-8 first, because the decoding helpers assume it, and they pass string views around, so
 * the parsed tables must outlive the maps built on them.
 */
#include "model_files.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <system_error>
#include <unordered_map>
#include <unordered_set>

#include "atomic_write.hpp"

namespace korvel::model {
namespace {

namespace fs = std::filesystem;

// ---- UTF-8 text, read the way Python's str methods see it -------------------
// Hand-written: the labels must come out byte for byte as `birdnet` writes
// them, and its rules (str.strip, str.splitlines, the csv module) are Python's,
// which no C++ library reproduces.

// Decodes the code point at `i` of valid UTF-8 and advances `i`.
char32_t next_code_point(std::string_view s, std::size_t& i) {
  // char may be signed, so without the cast bytes from 0x80 up could compare as negative.
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char b = byte(i);
  // The lead byte tells how many bytes follow, and each of those adds six bits. For C3 A9, one
  // byte follows: 0xC3 & 0x1F is 3, then (3 << 6) | 0x29 gives U+00E9. Nothing is checked against
  // the end of the text, so the input must have passed is_valid_utf8 or the checks made there.
  int extra = b < 0x80 ? 0 : b < 0xE0 ? 1 : b < 0xF0 ? 2 : 3;
  char32_t cp = extra == 0 ? b : extra == 1 ? (b & 0x1Fu) : extra == 2 ? (b & 0x0Fu) : (b & 0x07u);
  ++i;
  for (; extra > 0; --extra, ++i) cp = (cp << 6) | (byte(i) & 0x3Fu);
  return cp;
}

bool is_valid_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      ++i;
      continue;
    }
    std::size_t extra = 0;
    // The smallest code point that needs this many bytes; a lower result means an overlong
    // encoding.
    char32_t smallest = 0;
    if ((b & 0xE0) == 0xC0) {
      extra = 1, smallest = 0x80;
    } else if ((b & 0xF0) == 0xE0) {
      extra = 2, smallest = 0x800;
    } else if ((b & 0xF8) == 0xF0) {
      extra = 3, smallest = 0x10000;
    } else {
      return false;
    }
    // The last byte of the sequence sits at i + extra and must exist. A two-byte lead at the very
    // end has i + 1 equal to the size and is refused.
    if (i + extra >= s.size()) return false;
    for (std::size_t k = 1; k <= extra; ++k) {
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    }
    // Decoding is possible only now that the length and the continuation bytes are checked; it
    // also moves i to the next character.
    const char32_t cp = next_code_point(s, i);
    // E0 80 AF decodes to 0x2F, below 0x800, and is refused as overlong. Surrogates and values
    // above 0x10FFFF are no valid characters in UTF-8 either.
    if (cp < smallest || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
  }
  return true;
}

bool is_py_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Narrower than is_py_space: a tab, a plain space and 0x1F are stripped at the ends of a text but
// do not end a line.
bool is_py_line_break(char32_t c) {
  return c == '\n' || c == '\r' || c == 0x0B || c == 0x0C || (c >= 0x1C && c <= 0x1E) || c == 0x85 || c == 0x2028 ||
         c == 0x2029;
}

// str.strip() of valid UTF-8.
std::string_view py_strip(std::string_view s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    std::size_t next = begin;
    if (!is_py_space(next_code_point(s, next))) break;
    begin = next;
  }
  std::size_t end = s.size();
  while (end > begin) {
    // Steps back from the last byte over continuation bytes to the lead byte, so a space of
    // several bytes, such as U+3000 (E3 80 80), is decoded whole. The walk stops at begin, which
    // the first loop left on a character boundary.
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    std::size_t probe = start;
    if (!is_py_space(next_code_point(s, probe))) break;
    end = start;
  }
  return s.substr(begin, end - begin);
}

// str.splitlines() of valid UTF-8.
std::vector<std::string_view> py_splitlines(std::string_view s) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  std::size_t i = 0;
  while (i < s.size()) {
    const std::size_t at = i;
    const char32_t c = next_code_point(s, i);
    if (!is_py_line_break(c)) continue;
    lines.push_back(s.substr(start, at - start));
    // "\r\n" is one break; without this step it would add an empty line.
    if (c == '\r' && i < s.size() && s[i] == '\n') ++i;
    start = i;
  }
  // Text after the last break is a line of its own, but a final break adds none: "a\n" gives one
  // line and "a\n\n" gives two, the second empty. The lines are views into s, which must outlive
  // them.
  if (start < s.size()) lines.push_back(s.substr(start));
  return lines;
}

using CsvRow = std::vector<std::string>;

// Python's csv.reader with the default dialect and `delimiter`: double quotes
// enclose a field and are doubled inside one, a quote after a closed quote
// section is kept as text, line ends are "\r\n", "\n" or "\r" outside quotes.
// An empty line gives an empty row, as csv.reader yields [] for one.
std::vector<CsvRow> parse_csv(std::string_view text, char delimiter) {
  enum class State { start_record, start_field, in_field, in_quoted, quote_in_quoted };
  std::vector<CsvRow> rows;
  CsvRow row;
  std::string field;
  State state = State::start_record;
  const auto end_field = [&] {
    // A moved-from string has no guaranteed content, so it is cleared before the next field is
    // collected; end_record does the same with the row.
    row.push_back(std::move(field));
    field.clear();
  };
  const auto end_record = [&] {
    rows.push_back(std::move(row));
    row.clear();
  };
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const bool line_end = c == '\n' || c == '\r';
    // Outside quotes the "\n" of a "\r\n" is skipped, so the pair ends one record and not two.
    // Inside quotes both characters belong to the field and are kept.
    if (line_end && c == '\r' && i + 1 < text.size() && text[i + 1] == '\n' && state != State::in_quoted) ++i;
    switch (state) {
      case State::start_record:
        if (line_end) {
          rows.emplace_back();  // an empty line
          break;
        }
        // The first character of a record is also the first of its first field, so it is handled
        // below without being consumed here.
        state = State::start_field;
        [[fallthrough]];
      case State::start_field:
        if (line_end) {
          end_field();
          end_record();
          state = State::start_record;
        } else if (c == '"') {
          // A quote opens a quoted section only at the start of a field. Later in an unquoted
          // field it is plain text, so a"b stays as it is.
          state = State::in_quoted;
        } else if (c == delimiter) {
          end_field();
        } else {
          field += c;
          state = State::in_field;
        }
        break;
      case State::in_field:
        if (line_end) {
          end_field();
          end_record();
          state = State::start_record;
        } else if (c == delimiter) {
          end_field();
          // A field is now due even if nothing follows: "a," at the end of the text gives "a" and
          // an empty field.
          state = State::start_field;
        } else {
          field += c;
        }
        break;
      case State::in_quoted:
        if (c == '"') {
          state = State::quote_in_quoted;
        } else {
          field += c;
        }
        break;
      // A quote inside a quoted field is either the closing one or the first of a doubled pair,
      // and only the next character tells. "a""b" gives a"b, while "a"b gives ab, the rest being
      // read as unquoted text.
      case State::quote_in_quoted:
        if (c == '"') {
          field += '"';
          state = State::in_quoted;
        } else if (c == delimiter) {
          end_field();
          state = State::start_field;
        } else if (line_end) {
          end_field();
          end_record();
          state = State::start_record;
        } else {
          field += c;
          state = State::in_field;
        }
        break;
    }
  }
  // Ends a last record that has no line end. A quote left open is no error: what was collected so
  // far becomes the field.
  if (state != State::start_record) {
    end_field();
    end_record();
  }
  return rows;
}

// A table read like csv.DictReader: the first row names the columns, even
// when it is empty (a blank first line then names none, and every cell reads
// as empty), a name given twice means its last column, a missing cell reads
// as empty, and empty rows after the first are skipped.
class CsvTable {
 public:
  CsvTable(std::string_view text, char delimiter) {
    std::vector<CsvRow> rows = parse_csv(text, delimiter);
    if (rows.empty()) return;
    for (std::size_t i = 0; i < rows.front().size(); ++i) columns_[rows.front()[i]] = i;
    for (std::size_t r = 1; r < rows.size(); ++r) {
      if (!rows[r].empty()) data_.push_back(std::move(rows[r]));
    }
  }
  std::size_t size() const { return data_.size(); }
  // `row` counts data rows from 0.
  std::string_view cell(std::size_t row, std::string_view column) const {
    const auto it = columns_.find(std::string(column));
    if (it == columns_.end()) return {};
    // The row is not checked, so it must be below size(). A row shorter than the header is fine,
    // as the column is checked next.
    const CsvRow& cells = data_[row];
    return it->second < cells.size() ? std::string_view(cells[it->second]) : std::string_view();
  }

 private:
  // Filled by the constructor and not changed afterwards, so the views that cell() returns stay
  // valid as long as the table does.
  std::vector<CsvRow> data_;
  std::unordered_map<std::string, std::size_t> columns_;
};

void require_utf8(std::string_view text, std::string_view what) {
  if (!is_valid_utf8(text)) throw Error(std::string(what) + " is not valid UTF-8");
}

std::string errno_text(int err) { return std::error_code(err, std::generic_category()).message(); }

std::string read_file(const fs::path& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw Error("Cannot read " + file.string() + ": " + errno_text(errno));
  std::string text;
  char buffer[1 << 16];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n == 0) break;
    if (n < 0) {
      // A signal that interrupts the read is no failure, so the read is tried again.
      if (errno == EINTR) continue;
      // Saved first, because close may overwrite errno.
      const int err = errno;
      ::close(fd);
      throw Error("Cannot read " + file.string() + ": " + errno_text(err));
    }
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

// Through a temporary file of this write's own and one rename, so a reader
// never sees half of it and two processes filling one cache never mix.
void write_file_atomically(const fs::path& target, const std::string& text) {
  // A bare file name has no parent to create. A failure here throws filesystem_error, which
  // make_labels turns into an Error naming the labels file.
  if (target.has_parent_path()) fs::create_directories(target.parent_path());
  common::write_file_atomically(target, text);
}

// These digits go into the cached names, so a file published with another digest gets another path
// and the old download is not taken for it.
std::string first_hex(const RemoteFile& file) { return file.sha256.substr(0, 12); }

// Without a slash the whole text is the name; with a slash at the end the name is empty.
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
  // Without a slash, find gives npos and substr takes the whole text, so "~" and "~user" alone
  // work too.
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
  // An empty HOME counts as found and means the root folder, while a home that itself starts with
  // "~" is refused below.
  if (found && home.empty()) home = "/";
  if (!found || home.starts_with('~')) {
    throw Error("Cannot find the home folder of " +
                (first == "~" ? std::string("this user") : "user " + first.substr(1)) + " for " + text);
  }
  // All slashes after the user part are skipped, because joining a path with an absolute one would
  // drop the home folder. With HOME set to "/home/me/", "~//x" becomes "/home/me/x".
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
  // Drops a trailing slash, so "/a/" and "/a" give the same path. The root folder has no relative
  // part and stays "/".
  if (!resolved.has_filename() && resolved.has_relative_path()) resolved = resolved.parent_path();
  return resolved;
}

std::string_view kind_name(ModelKind kind) { return kind == ModelKind::acoustic ? "acoustic" : "geo"; }

struct KindFiles {
  fs::path labels;
  fs::path model;
};

KindFiles kind_files(const ModelLayout& layout, ModelKind kind) {
  return kind == ModelKind::acoustic ? KindFiles{layout.acoustic_labels, layout.acoustic_model}
                                     : KindFiles{layout.geo_labels, layout.geo_model};
}

// The labels table comes first and the taxonomy second; make_labels reads them by these positions.
// Both kinds name the same taxonomy target, which lets model_downloads list it once.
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

// Looks at existence alone, not at content. An error while looking, such as a folder that may not
// be searched, counts as absent and does not throw.
bool is_present(const fs::path& file) {
  std::error_code ec;
  return fs::exists(file, ec);
}

// Makes a model's en_us.txt from its labels table and the taxonomy, fetching
// those when missing, under the labels file's own lock.
void make_labels(const ModelLayout& layout, const Catalogue& catalogue, ModelKind kind,
                 const DownloadOptions& options) {
  const fs::path labels = kind_files(layout, kind).labels;
  const std::string model = std::string(kind_name(kind)) + " model v3.0";
  const FileLock lock(lock_file_for(labels), model + " labels", options);
  // Looked at again under the lock, since another process may have made the file while this one
  // waited.
  if (is_present(labels)) return;
  const std::vector<WantedFile> inputs = labels_inputs(layout, catalogue, kind);
  // The tables may be absent here: model_downloads leaves them out when the labels exist, and the
  // labels may have gone since it looked.
  ensure_files(inputs, options);
  // Both functions take the labels table first and the taxonomy second, so one call below serves
  // either kind.
  const auto make_text = kind == ModelKind::acoustic ? &acoustic_labels_text : &geo_labels_text;
  try {
    write_file_atomically(labels, make_text(read_file(inputs[0].target), read_file(inputs[1].target)));
  } catch (const Error& e) {
    throw Error("Cannot make the " + model + " labels " + labels.string() + ": " + e.what());
  } catch (const fs::filesystem_error& e) {
    throw Error("Cannot make the " + model + " labels " + labels.string() + ": " + e.code().message());
  }
}

}  // namespace

// The entries are matched to the catalogue's members by position, so their order must not change.
// A new digest also changes the cached file name, through first_hex.
Catalogue published_catalogue() {
  return {
      {"https://zenodo.org/records/20703646/files/BirdNET+_V3.0-preview3.1_Global_11K_FP32.onnx", 541598502,
       "999bb627e8954516d6a222eb76438b896fafc3791c2d10e72f02147ccd562c05"},
      {"https://zenodo.org/records/20703646/files/BirdNET+_V3.0-preview3.1_Global_11K_Labels.csv", 809172,
       "8124b0ea2d187104c5e2cd95a0f937165647e20349c8fd34d4d5ef991821f8f0"},
      {"https://github.com/birdnet-team/geomodel/releases/download/v3.0.4/BirdNET+_Geomodel_V3.0.4_Global_14K_FP32.onnx",
       15503473, "0de81d222c23dcb6fa428e958b4dac978783191357e01b7268a103fc6f08e61a"},
      {"https://github.com/birdnet-team/geomodel/releases/download/v3.0.4/BirdNET+_Geomodel_V3.0.4_Global_14K_Labels.txt",
       671823, "8250b457e45d43fc3e77b5cbd06a1d311baf585ab9c51ed8d42e011d98534835"},
      {"https://github.com/birdnet-team/geomodel/raw/refs/tags/v3.0.4/taxonomy_v0.2-Jun2026.csv", 11078402,
       "98b27fc4a77c5e321c7bbf96f924fc4b58170de9688e79ebf3ea8263d522580a"},
  };
}

Catalogue rebased(Catalogue catalogue, std::string_view base_url) {
  std::string base(base_url);
  // Drops one trailing slash, since the join below adds its own: the base "mirror/" and a name
  // "x.csv" give "mirror/x.csv".
  if (!base.empty() && base.back() == '/') base.pop_back();
  for (RemoteFile* file : {&catalogue.acoustic_model, &catalogue.acoustic_labels_raw, &catalogue.geo_model,
                           &catalogue.geo_labels_raw, &catalogue.taxonomy}) {
    // Only the address changes. The digest stays, so the files keep their places in the cache
    // wherever they come from.
    file->url = base + "/" + url_file_name(file->url);
  }
  return catalogue;
}

fs::path app_data_folder() {
  // The variable wins as soon as it is set, and its folder is used as it is, with no "birdnet"
  // added. Set but empty, it means the working folder, as resolve reads "".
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

// Computes paths without touching the disk. The same root and catalogue give the same layout, so
// callers may compute it again and still agree on where a file lies.
ModelLayout model_layout(const fs::path& root, const Catalogue& catalogue) {
  const fs::path acoustic = root / "acoustic-models" / "v3.0";
  const fs::path geo = root / "geo-models" / "v3.0";
  ModelLayout layout;
  // For the published catalogue this gives "model-fp32-999bb627e895.onnx".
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
  // Here the digest names the folder, and the file keeps the name it has in its address.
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
      // One target is listed once. With both kinds and no labels yet, the list has five files, not
      // six: two models, two labels tables and the shared taxonomy.
      if (w.target == file.target) return;
    }
    wanted.push_back(std::move(file));
  };
  for (const ModelKind kind : kinds) {
    // The tables serve only to make the labels, so once those exist the tables are not asked for.
    if (!is_present(kind_files(layout, kind).labels)) {
      for (WantedFile& input : labels_inputs(layout, catalogue, kind)) add(std::move(input));
    }
    // Listed whether present or not; missing_model_files filters out what is there.
    add(model_download(layout, catalogue, kind));
  }
  return wanted;
}

std::vector<WantedFile> missing_model_files(const fs::path& root, const Catalogue& catalogue,
                                            std::span<const ModelKind> kinds) {
  std::vector<WantedFile> missing = model_downloads(root, catalogue, kinds);
  std::erase_if(missing, [](const WantedFile& w) { return is_present(w.target); });
  return missing;
}

void ensure_model_files(const fs::path& root, const Catalogue& catalogue, std::span<const ModelKind> kinds,
                        const DownloadOptions& options) {
  const ModelLayout layout = model_layout(root, catalogue);
  // A cancelled download's ".part" is of no use (downloads start over), and
  // in a shared cache it could hold hundreds of MB.
  for (const ModelKind kind : kinds) {
    remove_stale_part(model_download(layout, catalogue, kind).target);
    // Done for all of a kind's tables, even when its labels exist and model_downloads would no
    // longer name them.
    for (const WantedFile& input : labels_inputs(layout, catalogue, kind)) remove_stale_part(input.target);
  }
  // All downloads come before any labels are made, since the labels are built from the downloaded
  // tables.
  ensure_files(model_downloads(root, catalogue, kinds), options);
  for (const ModelKind kind : kinds) {
    // This first look avoids taking the lock when the labels are there; make_labels looks again
    // once it holds it.
    if (!is_present(kind_files(layout, kind).labels)) make_labels(layout, catalogue, kind, options);
  }
}

void check_model_file(const fs::path& model, std::string_view description) {
  const std::string name = "the " + std::string(description) + " file " + model.string();
  // Non-blocking, so that a FIFO under the model's name can't hang the check.
  const int fd = ::open(model.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) throw Error("Cannot read " + name + ": " + errno_text(errno));
  struct stat info {};
  // Asks about the open descriptor and not the path, so the answer is about the very file that was
  // opened.
  const int rc = ::fstat(fd, &info);
  const int err = errno;
  ::close(fd);
  if (rc != 0) throw Error("Cannot read " + name + ": " + errno_text(err));
  // Opening a folder for reading succeeds on POSIX, so it has to be told apart here.
  if (S_ISDIR(info.st_mode)) throw Error("Cannot read " + name + ": it is a folder");
  if (!S_ISREG(info.st_mode)) throw Error("Cannot read " + name + ": it is not a regular file");
  if (info.st_size == 0) throw Error("The " + std::string(description) + " file " + model.string() + " is empty");
}

ModelFiles find_acoustic_files(const fs::path& root, const Catalogue& catalogue, const DownloadOptions& options) {
  const ModelKind kinds[] = {ModelKind::acoustic};
  ensure_model_files(root, catalogue, kinds, options);
  // Computed from the same root and catalogue as inside ensure_model_files, so the returned paths
  // are those it has just filled.
  const ModelLayout layout = model_layout(root, catalogue);
  return {layout.acoustic_model, layout.acoustic_labels};
}

ModelFiles find_geo_files(const fs::path& root, const Catalogue& catalogue, const DownloadOptions& options) {
  const ModelKind kinds[] = {ModelKind::geo};
  ensure_model_files(root, catalogue, kinds, options);
  const ModelLayout layout = model_layout(root, catalogue);
  return {layout.geo_model, layout.geo_labels};
}

std::string acoustic_labels_text(std::string_view labels_raw_csv, std::string_view taxonomy_csv) {
  require_utf8(labels_raw_csv, "The acoustic labels table");
  require_utf8(taxonomy_csv, "The taxonomy");
  // Both tables live to the end of the function, because the names used below, including the keys
  // of by_name, are views into their cells.
  const CsvTable labels(labels_raw_csv, ';');
  const CsvTable taxonomy(taxonomy_csv, ',');
  // The acoustic labels share no code with the taxonomy, so they join on the
  // scientific name; a later taxonomy row wins.
  std::unordered_map<std::string_view, std::size_t> by_name;
  for (std::size_t r = 0; r < taxonomy.size(); ++r) {
    const std::string_view name = py_strip(taxonomy.cell(r, "sci_name"));
    if (!name.empty()) by_name[name] = r;
  }
  std::string text;
  for (std::size_t r = 0; r < labels.size(); ++r) {
    const std::string_view scientific = py_strip(labels.cell(r, "sci_name"));
    const std::string_view common = py_strip(labels.cell(r, "com_name"));
    // A row lacking either name gives no label, so the output may have fewer lines than the table.
    if (scientific.empty() || common.empty()) continue;
    // The table's own common name is the fallback, used when the taxonomy lacks the species or has
    // a blank name for it. With "Great tit" here and "Great Tit" there, the label is "Parus
    // major_Great Tit".
    std::string_view name = common;
    if (const auto it = by_name.find(scientific); it != by_name.end()) {
      const std::string_view localized = py_strip(taxonomy.cell(it->second, "com_name"));
      if (!localized.empty()) name = localized;
    }
    // The break goes before each label but the first, so the text has no final newline.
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
  std::size_t start = 0;
  std::size_t line_number = 0;
  while (start < labels_raw_tsv.size()) {
    std::size_t end = labels_raw_tsv.find_first_of("\r\n", start);
    const std::string_view line = labels_raw_tsv.substr(start, end == std::string_view::npos ? end : end - start);
    ++line_number;
    if (end == std::string_view::npos) {
      start = labels_raw_tsv.size();
    } else {
      start = end + (labels_raw_tsv[end] == '\r' && end + 1 < labels_raw_tsv.size() && labels_raw_tsv[end + 1] == '\n' ? 2 : 1);
    }
    const auto tab1 = line.find('\t');
    // The guard matters: npos + 1 wraps to 0, and the search would start over at the beginning of
    // the line.
    const auto tab2 = tab1 == std::string_view::npos ? tab1 : line.find('\t', tab1 + 1);
    // A blank line has no tabs and so fails here too. The reported number counts from 1.
    if (tab2 == std::string_view::npos) {
      throw Error("The geo labels table has no code, scientific and common name on line " +
                  std::to_string(line_number));
    }
    // Columns after the third are ignored. For "abc\tParus major\tGreat Tit\tx" the first two tabs
    // are at 3 and 15, so the scientific name starts at 4 and has 15 - 3 - 1 = 11 characters.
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
    const std::string_view code = py_strip(taxonomy.cell(r, "species_code"));
    if (code.empty()) continue;
    // Take rows A and B with one code. If the labels say A, row A is kept and B skipped; if they
    // say B or something else, B replaces A.
    if (const auto kept = by_code.find(code); kept != by_code.end()) {
      const auto label = label_name_by_code.find(code);
      if (label != label_name_by_code.end() && py_strip(taxonomy.cell(kept->second, "sci_name")) == label->second) {
        continue;
      }
    }
    by_code[code] = r;
  }

  std::string text;
  bool first = true;
  // Each species gives exactly one label, in table order, so label n belongs to line n of the
  // table. Unlike in the acoustic text, no row is left out.
  for (const Species& s : species) {
    std::string_view name = s.common;
    if (const auto it = by_code.find(s.code); it != by_code.end()) {
      const std::string_view localized = py_strip(taxonomy.cell(it->second, "com_name"));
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
  // Holds views into text, which is not changed while they are in use.
  std::unordered_set<std::string_view> seen;
  // Stripping the whole text removes blank lines at both ends; an inner blank line stays as an
  // empty label. Duplicates keep their first place, so "a", "b", "a" gives "a", "b".
  for (const std::string_view line : py_splitlines(py_strip(text))) {
    if (seen.insert(line).second) labels.emplace_back(line);
  }
  // Also reached when the file holds nothing but white space.
  if (labels.empty()) throw Error("The labels file " + file.string() + " is empty");
  return labels;
}

}  // namespace korvel::model
