// bn3-search: ranks every window of an embeddings folder (bn3-embed's .npz
// files) by cosine similarity to the mean embedding of a query recording's
// windows, cut as bn3-embed cut the folder's recordings.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "bn3_shared/command_line.hpp"
#include "bn3_shared/console.hpp"
#include "model_library.hpp"

namespace korvel::bn3_embed {

inline constexpr std::string_view SEARCH_PROGRAM = "bn3-search";

struct SearchOptions {
  std::optional<std::string> query;       // positional: the recording searched for
  std::optional<std::string> embeddings;  // --embeddings DIR
  std::optional<std::string> output;      // -o MATCHES.csv
  std::optional<double> start;            // the query's windows within --start to --end
  std::optional<double> end;
  int top = 10;
  std::optional<std::string> clips;  // a folder for each match's audio
  int threads = 4;
  int batch_size = 1;
};

using SearchParse = std::variant<SearchOptions, bn3::HelpRequested, bn3::VersionRequested, bn3::UsageError>;
SearchParse parse_search_arguments(const std::vector<std::string>& arguments);
std::string search_usage_text();
std::string search_help_text();

// What makes one embeddings file comparable with another: the model and the
// settings it was made with.
struct ArchiveSettings {
  std::string model_path;
  std::size_t width = 0;
  double overlap_s = 0.0;
  double speed = 1.0;
  unsigned long bandpass_fmin = 0;
  unsigned long bandpass_fmax = 0;
  bool operator==(const ArchiveSettings&) const = default;
};
std::string describe(const ArchiveSettings& settings);

// A file mapped read-only, for as long as the object lives.
class MappedFile {
 public:
  MappedFile() = default;
  explicit MappedFile(const std::filesystem::path& path);  // throws std::runtime_error naming it
  MappedFile(MappedFile&& other) noexcept { *this = std::move(other); }
  MappedFile& operator=(MappedFile&& other) noexcept;
  ~MappedFile();
  std::string_view bytes() const { return {static_cast<const char*>(data_), size_}; }

 private:
  void* data_ = nullptr;
  std::size_t size_ = 0;
};

// One recording's windows as its embeddings file holds them. The values are
// read where they lie in the mapped file (bn3-embed aligns them), or copied
// out of a file that doesn't align them.
struct EmbeddingsFile {
  ArchiveSettings settings;
  std::string input;              // the recording, absolute
  std::vector<double> times;      // start, end per window
  std::span<const float> values;  // width per window
  MappedFile mapped;
  std::vector<float> copied;
  std::size_t windows() const { return times.size() / 2; }
};

// Throws std::runtime_error naming `path` when it is no embeddings file.
EmbeddingsFile read_embeddings_file(const std::filesystem::path& path);

struct Match {
  std::string file;
  double start = 0.0;
  double end = 0.0;
  double score = 0.0;
};

// The best `k` matches seen, best first; equal scores by file, then start.
class TopMatches {
 public:
  explicit TopMatches(std::size_t k) : k_(k) {}
  void add(Match match);
  std::vector<Match> best_first() const;

 private:
  std::size_t k_;
  std::vector<Match> heap_;  // worst on top
};
bool better(const Match& a, const Match& b);

// Cosine similarity of `window` to `query` (whose norm is `query_norm`), in
// float sums of a fixed order, so one search always gives the same scores;
// NaN for a window with a non-finite value or no length.
double cosine(std::span<const float> window, std::span<const float> query, double query_norm);

// Each window's cosine, on up to `threads` threads; each score is what
// `cosine` gives, whatever the thread count.
std::vector<double> cosines(const EmbeddingsFile& file, std::span<const float> query, double query_norm, int threads);

int search(const SearchOptions& options, model::Library& library, const bn3::Console& console);
int run_search_command_line(const std::vector<std::string>& arguments, bn3::Console& console);

}  // namespace korvel::bn3_embed
