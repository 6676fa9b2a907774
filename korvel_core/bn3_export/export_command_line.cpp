/*
 * Turns the argument words into one of three answers: an export request, a call for help or a call
 * for the version. One option table, built over an Arguments struct, serves both the parsing and
 * the usage and help texts. Binding the words to that table fills Arguments with the values as
 * given; export_request then checks them against each other, puts in the defaults and builds the
 * ExportRequest. A mistake found on the way is thrown as bn3::OptionError, and the caller gets no
 * half-filled request.
 */
#include "bn3_export/export_command_line.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <utility>

#include "bn3_shared/option_parser.hpp"
#include "bn3_shared/option_table.hpp"

namespace korvel::bn3_export {

namespace {

using bn3::OptionError;

// Read both ways: formats_of looks up the value of a word, format_name the word of a value. The
// error text in formats_of, the --format help and DESCRIPTION spell the same words out by hand, so
// a new format has to be added there too.
constexpr std::array<std::pair<std::string_view, Format>, 5> FORMATS = {{{"raven", Format::raven},
                                                                         {"audacity", Format::audacity},
                                                                         {"kaleidoscope", Format::kaleidoscope},
                                                                         {"combined", Format::combined},
                                                                         {"summary", Format::summary}}};

constexpr std::string_view DESCRIPTION =
    "\nTurns a finished bn3 job's result files into the formats of the review tools.\n"
    "The recordings are gathered as bn3 gathered them and matched to their results in\n"
    "RESULTS by bn3's result names; the exports go into RESULTS, or DIR with --to.\n"
    "\n"
    "formats:\n"
    "  raven         <stem>.BirdNET.selection.table.txt per recording (Raven Pro)\n"
    "  audacity      <stem>.BirdNET.results.txt per recording (Audacity labels)\n"
    "  kaleidoscope  BirdNET_Kaleidoscope.csv for the whole job\n"
    "  combined      BirdNET_CombinedTable.csv (R, pandas, spreadsheets) and the\n"
    "                whole job as one Raven table, BirdNET_SelectionTable.txt with\n"
    "                BirdNET_SelectionTable.list.txt\n"
    "  summary       BirdNET_Summary.csv, one row per species\n"
    "\n"
    "Recordings without a result are reported on standard error, and so, when INPUT\n"
    "is a folder, are the results in RESULTS without a recording. Exit status: 0\n"
    "when everything asked was written, 1 when not, 2 for a usage error, 130 when\n"
    "cancelled by SIGTERM or SIGINT.\n";

// The optionals keep "not given" apart from a value equal to the default: --padding 0 without
// --clips is still refused, which a plain double of 0 could not show.
struct Arguments {
  std::optional<std::string> input;
  std::optional<std::string> file_list;
  std::optional<std::string> output;
  std::vector<std::string> formats;
  std::optional<std::string> to;
  std::optional<std::string> clips;
  std::optional<int> top;
  std::optional<double> min_conf;
  std::optional<double> padding;
  std::optional<double> fmin, fmax, audio_speed, lat, lon, overlap;
  std::optional<int> week;
};

// The entries point into `a`, so `a` must outlive every use of the table. The defaults named in
// the help strings are plain text: the real ones are in JobSettings and export_request, and both
// places must change together.
bn3::OptionTable table(Arguments& a) {
  using bn3::InUsage;
  using bn3::StopAction;
  return {
      .options =
          {
              {"-h", "--help", "", StopAction::help, "show this help message and exit"},
              {"", "--version", "", StopAction::version, "show the version of bn3-export and exit"},
              {"-o", "--output", "RESULTS", &a.output, "the folder of bn3's result files", InUsage::required},
              {"", "--format", "FORMAT", &a.formats,
               "what to write: raven, audacity, kaleidoscope, combined, summary (several allowed)"},
              {"", "--file_list", "LIST", &a.file_list, "the file list bn3 was given, instead of INPUT"},
              {"", "--to", "DIR", &a.to, "write the exports here instead of RESULTS (created when missing)"},
              {"", "--clips", "DIR", &a.clips, "cut WAV clips of the best detections of each species into DIR"},
              {"", "--top", "N", &a.top, "clips of the N best detections of each species (default: 5)"},
              {"", "--min_conf", "C", &a.min_conf, "clips of every detection of at least confidence C"},
              {"", "--padding", "S", &a.padding, "seconds of audio before and after each clip (default: 0)"},
              {"", "--fmin", "FMIN", &a.fmin, "the job's --fmin, for Raven's band (default: 0)"},
              {"", "--fmax", "FMAX", &a.fmax, "the job's --fmax, for Raven's band (default: 15000)"},
              {"", "--audio_speed", "SPEED", &a.audio_speed, "the job's --audio_speed (default: 1.0)"},
              {"", "--lat", "LAT", &a.lat, "latitude for Kaleidoscope's lat column (default: -1)"},
              {"", "--lon", "LON", &a.lon, "longitude for Kaleidoscope's lon column (default: -1)"},
              {"", "--week", "WEEK", &a.week, "week for Kaleidoscope's week column (default: -1)"},
              {"", "--overlap", "OVERLAP", &a.overlap, "the job's --overlap, for Kaleidoscope (default: 0)"},
          },
      .positionals = {{"INPUT", &a.input, "a recording or a folder of recordings, as given to bn3"}},
  };
}

// Being [[noreturn]], it lets a caller go straight on after a failed check, for example to read
// found->second or *a.output, without an else branch.
[[noreturn]] void usage_error(std::string message) { throw OptionError{std::move(message)}; }

// Repeats are dropped and the first place counts: "summary raven summary" gives summary, raven. No
// words give an empty list, which export_request judges.
std::vector<Format> formats_of(const std::vector<std::string>& words) {
  std::vector<Format> formats;
  for (const std::string& word : words) {
    const auto* found = std::ranges::find_if(FORMATS, [&](const auto& entry) { return entry.first == word; });
    if (found == FORMATS.end())
      usage_error("argument --format: invalid choice: '" + word +
                  "' (choose from raven, audacity, kaleidoscope, combined, summary)");
    if (std::ranges::find(formats, found->second) == formats.end()) formats.push_back(found->second);
  }
  return formats;
}

// NaN has to be stopped here because it compares false with everything: it would pass later tests
// such as `padding < 0` or `fmin >= fmax`.
double finite(const std::optional<double>& value, std::string_view name, double fallback) {
  if (!value) return fallback;
  if (!std::isfinite(*value)) usage_error("argument " + std::string(name) + ": must be a finite number");
  return *value;
}

ExportRequest export_request(const Arguments& a) {
  ExportRequest request;
  const bool has_input = bn3::non_empty(a.input);
  // Equal flags mean both were given or neither, and either is an error.
  if (has_input == bn3::non_empty(a.file_list)) usage_error("give INPUT or --file_list, one of them");
  if (has_input) request.input = a.input;
  else request.file_list = a.file_list;
  if (!bn3::non_empty(a.output)) usage_error("-o RESULTS is required");
  request.results = *a.output;
  request.to = bn3::non_empty(a.to) ? std::filesystem::path(*a.to) : request.results;
  request.formats = formats_of(a.formats);
  // --clips alone is enough work. Testing a.clips for presence only lets an empty folder name
  // through to its own message below.
  if (request.formats.empty() && !a.clips) usage_error("nothing to do: give --format FORMAT or --clips DIR");

  if (a.clips) {
    if (a.clips->empty()) usage_error("argument --clips: expected a folder");
    ClipRequest clips{.folder = *a.clips, .top = a.top, .min_conf = a.min_conf, .padding = 0};
    if (clips.top && *clips.top < 1) usage_error("argument --top: must be at least 1");
    // The default of 5 applies only when neither limit is given. With --min_conf 0.8 alone, `top`
    // stays empty and the number of clips per species is not capped.
    if (!clips.top && !clips.min_conf) clips.top = 5;
    // The negated form also refuses NaN, for which both comparisons are false, so this value needs
    // no call to finite().
    if (clips.min_conf && !(*clips.min_conf >= 0 && *clips.min_conf <= 1))
      usage_error("argument --min_conf: must be between 0 and 1");
    clips.padding = finite(a.padding, "--padding", 0);
    if (clips.padding < 0) usage_error("argument --padding: can't be negative");
    request.clips = clips;
  } else if (a.top || a.min_conf || a.padding) {
    // Without --clips these options would have no effect, so they are refused rather than silently
    // ignored.
    usage_error("--top, --min_conf and --padding choose clips: give --clips DIR too");
  }

  JobSettings& job = request.job;
  job.fmin = finite(a.fmin, "--fmin", job.fmin);
  job.fmax = finite(a.fmax, "--fmax", job.fmax);
  job.audio_speed = finite(a.audio_speed, "--audio_speed", job.audio_speed);
  if (job.audio_speed <= 0) usage_error("argument --audio_speed: must be above 0");
  // Compared after the defaults are in, so one option alone can fail: --fmin 16000 is refused
  // against the default fmax of 15000.
  if (job.fmin < 0 || job.fmin >= job.fmax) usage_error("--fmin must be at least 0 and below --fmax");
  job.lat = finite(a.lat, "--lat", job.lat);
  job.lon = finite(a.lon, "--lon", job.lon);
  job.week = a.week.value_or(job.week);
  job.overlap = finite(a.overlap, "--overlap", job.overlap);
  return request;
}

}  // namespace

// Help and version are answered before export_request runs, so --help needs neither INPUT nor -o.
Request parse_request(const std::vector<std::string>& words) {
  Arguments args;
  const bn3::BoundOptions bound = bn3::bind_options(table(args), words);
  if (bound.stop == bn3::StopAction::help) return HelpRequested{};
  if (bound.stop == bn3::StopAction::version) return VersionRequested{};
  return export_request(args);
}

std::string_view format_name(Format format) {
  for (const auto& [name, value] : FORMATS) {
    if (value == format) return name;
  }
  // Reached only by a value that has no entry in FORMATS.
  return {};
}

std::string usage_text() {
  Arguments scratch;  // the texts read only the table's names
  return bn3::usage_line("usage: bn3-export ", bn3::usage_items(table(scratch)));
}

// DESCRIPTION opens with a line break of its own, which leaves a blank line after the usage text.
std::string help_text() {
  Arguments scratch;
  return usage_text() + std::string(DESCRIPTION) + "\n" + bn3::option_lists(table(scratch));
}

}  // namespace korvel::bn3_export
