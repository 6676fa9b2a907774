// bn3-search's command line and run.
#include "bn3_embed/search.hpp"

#include <algorithm>
#include <cmath>
#include <memory>
#include <stdexcept>
#include <utility>

#include "bn3/process_control.hpp"
#include "bn3_embed/clips.hpp"
#include "bn3_embed/command_entry.hpp"
#include "bn3_shared/fixed_point.hpp"
#include "bn3_shared/inputs.hpp"
#include "bn3_shared/option_table.hpp"
#include "bn3_shared/recording_outputs.hpp"
#include "common/atomic_write.hpp"

namespace korvel::bn3_embed {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view DESCRIPTION = "Search BirdNET V3.0 embeddings for Korvel";

// Each entry holds a pointer to the field of `o` it fills, so the table must not outlive `o`.
// Parsing, the usage line and the help text are all built from this one table, which keeps them in
// step when an option is added or renamed.
bn3::OptionTable option_table(SearchOptions& o) {
  return {
      .options =
          {
              {"-h", "--help", "", bn3::StopAction::help, "show this help message and exit"},
              {"", "--version", "", bn3::StopAction::version,
               "show the version of bn3-search and of the ONNX Runtime it runs, and exit", bn3::InUsage::left_out},
              {"", "--embeddings", "DIR", &o.embeddings, "folder of bn3-embed's .npz files to search"},
              {"-o", "--output", "MATCHES", &o.output, "CSV file that receives the matches"},
              {"", "--start", "START", &o.start, "first second of the query to use (default: its start)"},
              {"", "--end", "END", &o.end, "last second of the query to use (default: its end)"},
              {"", "--top", "TOP", &o.top, "number of matches to write (default: 10)"},
              {"", "--clips", "CLIPS", &o.clips, "folder that receives each match's audio as a WAV file"},
              {"-t", "--threads", "THREADS", &o.threads,
               "number of threads for the query and the ranking (default: 4)"},
              {"-b", "--batch_size", "BATCH_SIZE", &o.batch_size, "inference batch size (default: 1)"},
          },
      .positionals = {{"query", &o.query, "recording to search for"}},
  };
}

// Collects the regular files directly in `folder` whose names carry the embeddings suffix;
// subfolders aren't entered. An error stops the loop and is thrown after it, so an unreadable
// folder isn't mistaken for an empty one.
std::vector<fs::path> embeddings_files(const fs::path& folder) {
  std::vector<fs::path> found;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().native();
    if (name.ends_with(bn3::EMBEDDINGS_NPZ.suffix) && it->is_regular_file(ec)) found.push_back(it->path());
  }
  if (ec) throw std::runtime_error("cannot list " + folder.native() + ": " + ec.message());
  // Directory order is unspecified. Sorting makes the same file come first on every run, and
  // search() takes the reference settings from that file.
  std::ranges::sort(found);
  return found;
}

// The query's windows as the folder's recordings were cut, their mean.
std::vector<double> query_embedding(const SearchOptions& options, const ArchiveSettings& archive,
                                    const fs::path& reference, model::Library& library) {
  const std::unique_ptr<model::AcousticModel> model = library.load_acoustic("3.0", "onnx");
  if (model->model_path().native() != archive.model_path)
    throw std::runtime_error("the embeddings in " + *options.embeddings + " were made with the model " +
                             archive.model_path + ", this search runs " + model->model_path().native());
  // Equal widths are also what lets cosine() index the query by the window's positions without a
  // check of its own.
  if (model->embedding_width() != archive.width)
    throw std::runtime_error("the model's embeddings are " + std::to_string(model->embedding_width()) +
                             " wide, those of " + reference.native() + " " + std::to_string(archive.width));
  model::AcousticSettings settings;
  settings.overlap_duration_s = archive.overlap_s;
  settings.speed = archive.speed;
  settings.bandpass_fmin = static_cast<double>(archive.bandpass_fmin);
  settings.bandpass_fmax = static_cast<double>(archive.bandpass_fmax);
  // Parsing puts no lower bound on --threads and --batch_size, so 0 or a negative number is raised
  // to 1 here.
  settings.n_workers = std::max(1, options.threads);
  settings.batch_size = std::max(1, options.batch_size);
  settings.outputs.embeddings = true;
  std::vector<model::WindowRecord> windows;
  // The callback overwrites `windows` instead of appending, which is enough because exactly one
  // recording is passed in.
  const model::RunResult run =
      model->predict({*options.query}, settings, [&](const model::FileResult& result) { windows = result.windows; });
  if (run.unprocessed_files && !run.unprocessed_files->empty())
    throw std::runtime_error("could not read the query " + *options.query);

  // A limit that wasn't given becomes an infinity, so one comparison serves all cases. With
  // --start 3 and --end 9, windows 3-6 and 6-9 count, while 0-3, 9-12 and an overlapping 2-5
  // don't.
  const double from = options.start.value_or(-INFINITY);
  const double to = options.end.value_or(INFINITY);
  // Summed in double, so that adding many float windows loses little precision.
  std::vector<double> mean(archive.width, 0.0);
  std::size_t used = 0;
  for (const model::WindowRecord& w : windows) {
    // A window lies within the span when it starts and ends inside it;
    // times are compared as the files keep them, to a microsecond.
    if (w.start_time < from - 1e-6 || w.end_time > to + 1e-6) continue;
    // A single NaN or infinity would spread through the mean to every later score, so such a
    // window is left out whole and not counted in `used`.
    if (!std::ranges::all_of(w.embedding, [](float v) { return std::isfinite(v); })) continue;
    for (std::size_t i = 0; i < archive.width; ++i) mean[i] += w.embedding[i];
    ++used;
  }
  // Also guards the division below against a count of zero.
  if (used == 0)
    throw std::runtime_error("no window of " + *options.query + " lies within --start " + bn3::fixed_point(from, 2) +
                             " to --end " + bn3::fixed_point(to, 2));
  for (double& v : mean) v /= static_cast<double>(used);
  return mean;
}

// Quotes a field only when it holds a comma, a quote or a line break, and doubles the quotes
// inside it: a,"b" becomes "a,""b""". Without this, a recording's path with a comma would shift
// the columns after it.
std::string csv_field(std::string_view text) {
  if (text.find_first_of(",\"\r\n") == std::string_view::npos) return std::string(text);
  std::string out = "\"";
  for (const char c : text) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

}  // namespace

// Help and version requests are answered before the required arguments are checked, so `--help`
// alone isn't a usage error. The checks below therefore see only a command line that asks for a
// search.
SearchParse parse_search_arguments(const std::vector<std::string>& arguments) {
  SearchOptions o;
  try {
    const bn3::BoundOptions bound = bind_options(option_table(o), arguments);
    if (bound.stop == bn3::StopAction::help) return bn3::HelpRequested{};
    if (bound.stop == bn3::StopAction::version) return bn3::VersionRequested{};
  } catch (const bn3::OptionError& failure) {
    return bn3::UsageError{failure.message};
  }
  if (!bn3::non_empty(o.query) || !bn3::non_empty(o.embeddings) || !bn3::non_empty(o.output))
    return bn3::UsageError{"QUERY, --embeddings and -o are required"};
  if (o.top < 1) return bn3::UsageError{"--top must be at least 1"};
  // Written as a negated less-than so that equal limits are refused too, and so is a NaN, which
  // compares false with everything.
  if (o.start && o.end && !(*o.start < *o.end)) return bn3::UsageError{"--start must come before --end"};
  return o;
}

// The options object is there only to give the table addresses to point at; nothing is parsed into
// it.
std::string search_usage_text() {
  SearchOptions unused;
  return bn3::usage_line("usage: " + std::string(SEARCH_PROGRAM) + " ", bn3::usage_items(option_table(unused)));
}

std::string search_help_text() {
  SearchOptions unused;
  return search_usage_text() + "\n" + std::string(DESCRIPTION) + "\n\n" + bn3::option_lists(option_table(unused));
}

// Reads the first file for its settings, embeds the query to match, then scores the files one by
// one into a bounded heap and writes the result at the end. Errors are thrown, and 0 is the only
// value returned.
int search(const SearchOptions& options, model::Library& library, const bn3::Console& console) {
  const fs::path folder = *options.embeddings;
  const std::vector<fs::path> files = embeddings_files(folder);
  console.print_line("Found " + std::to_string(files.size()) + " embeddings files");
  if (files.empty())
    throw std::runtime_error("no embeddings files (*" + std::string(bn3::EMBEDDINGS_NPZ.suffix) + ") in " +
                             folder.native());

  // The first file's settings are the folder's; every other must match.
  const ArchiveSettings archive = read_embeddings_file(files.front()).settings;
  console.print_line("Loading BirdNET V3.0 (downloads ~570 MB on first use)");
  const std::vector<double> mean = query_embedding(options, archive, files.front(), library);
  // The files hold float32, so the mean is narrowed to the same type for scoring. The norm below
  // is taken from these narrowed values and not from the doubles, so that it belongs to the vector
  // actually compared.
  const std::vector<float> query(mean.begin(), mean.end());
  double norm = 0.0;
  for (const float v : query) norm += static_cast<double>(v) * v;
  norm = std::sqrt(norm);

  // The cast is sound because parsing refuses a --top below 1.
  TopMatches top(static_cast<std::size_t>(options.top));
  std::size_t windows = 0;
  for (const fs::path& path : files) {
    // One file at a time: memory holds it and the best matches, whatever the folder's size.
    const EmbeddingsFile file = read_embeddings_file(path);
    // Checked for each file before its scores are used, since a different width would make the
    // vectors incomparable and different settings would make the ranking misleading.
    if (file.settings != archive)
      throw std::runtime_error(path.native() + " was made with other settings (" + describe(file.settings) + ") than " +
                               files.front().native() + " (" + describe(archive) + "); search a folder of one setting");
    const std::vector<double> scores = cosines(file, query, norm, options.threads);
    for (std::size_t w = 0; w < file.windows(); ++w) {
      // NaN compares false both ways, which would break the strict ordering that the heap in
      // TopMatches and its final sort depend on.
      if (std::isnan(scores[w])) continue;
      // `times` holds start and end in turn: window 2 has its start at index 4 and its end at
      // index 5.
      top.add({file.input, file.times[2 * w], file.times[2 * w + 1], scores[w]});
    }
    // Counts every window read, including those skipped for a NaN score.
    windows += file.windows();
  }

  const std::vector<Match> matches = top.best_first();
  std::string csv = "file,start,end,score\r\n";
  for (const Match& m : matches)
    csv += csv_field(m.file) + "," + bn3::fixed_point(m.start, 3) + "," + bn3::fixed_point(m.end, 3) + "," +
           bn3::fixed_point(m.score, 4) + "\r\n";
  // Nothing is written until all files have been ranked, so a mismatch or unreadable file halfway
  // leaves an earlier matches file as it was. The clips come after, so the table is already in
  // place if cutting audio fails.
  common::write_file_atomically(*options.output, csv, common::Existing::updated_in_place);
  if (options.clips) write_clips(matches, *options.clips);
  console.print_line("Searched " + std::to_string(windows) + " windows; the best " + std::to_string(matches.size()) +
                     " are in " + *options.output);
  return 0;
}

int run_search_command_line(const std::vector<std::string>& arguments, bn3::Console& console) {
  const SearchParse parsed = parse_search_arguments(arguments);
  const auto& options =
      options_or_exit<SearchOptions>(parsed, {SEARCH_PROGRAM, search_help_text, search_usage_text}, console);
  const std::unique_ptr<model::Library> library = model::open_library(console.library_messages());
  return search(options, *library, console);
}

}  // namespace korvel::bn3_embed
