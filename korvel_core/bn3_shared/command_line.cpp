// bn3's command line: the option table, the parser, the choice of the
// command, and the usage and help texts.
#include "bn3_shared/command_line.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <string_view>
#include <utility>

#include "bn3_shared/option_table.hpp"
#include "model_library.hpp"

namespace korvel::bn3 {

// The returned view points into a function-local static, built on the first call and kept until
// the program ends, so the option table can hold it without owning the text. The upper limit is
// written from the model's window constant, so the help follows when that changes.
std::string_view overlap_help() {
  static const std::string help = [] {
    std::array<char, 32> window{};
    const auto end = std::to_chars(window.data(), window.data() + window.size(), model::ACOUSTIC_WINDOW_SECONDS).ptr;
    return "overlap of consecutive analysis windows in seconds, at least 0 and below " +
           std::string(window.data(), end);
  }();
  return help;
}

namespace {

// ---------------------------------------------------------------------------
// Option table

// Bound to `o`: each option's value goes to its field.
OptionTable option_table(Options& o) {
  // The table holds pointers to the fields of `o`, so `o` must outlive it, and binding arguments
  // through it writes straight into `o`. --lat and --lon go in without with_default, because
  // choose_command must be able to see that they are absent.
  return {
      .options =
          {
              {"-h", "--help", "", StopAction::help, "show this help message and exit"},
              {"", "--version", "", StopAction::version,
               "show the version of bn3 and of the ONNX Runtime it runs, and exit", InUsage::left_out},
              {"-o", "--output", "OUTPUT", &o.output, "folder that receives the result files"},
              with_default({"", "--min_conf", "MIN_CONF", &o.min_conf, "confidence threshold for detections"}),
              with_default({"", "--overlap", "OVERLAP", &o.overlap, overlap_help()}),
              with_default({"", "--fmin", "FMIN", &o.fmin, "lower edge of the band-pass filter in Hz"}),
              with_default({"", "--fmax", "FMAX", &o.fmax, "upper edge of the band-pass filter in Hz"}),
              with_default({"", "--audio_speed", "AUDIO_SPEED", &o.audio_speed, "speed factor for the audio"}),
              with_default({"-t", "--threads", "THREADS", &o.threads, "number of parallel workers"}),
              with_default({"-b", "--batch_size", "BATCH_SIZE", &o.batch_size, "inference batch size"}),
              {"", "--skip_existing_results", "", &o.skip_existing_results,
               "leave out recordings whose result file already exists"},
              {"", "--species_list", "SPECIES_LIST", &o.species_list,
               "write the species expected at --lat/--lon to this file instead of analysing"},
              {"", "--lat", "LAT", &o.lat, "latitude of the place in degrees"},
              {"", "--lon", "LON", &o.lon, "longitude of the place in degrees"},
              with_default({"", "--week", "WEEK", &o.week, "week of the year; -1 for no particular week"}),
              with_default({"", "--sf_thresh", "SF_THRESH", &o.sf_thresh, "minimum confidence for the species list"}),
              {"", "--taxonomy", "TAXONOMY", &o.taxonomy,
               "write the acoustic model's taxonomy to this file instead of analysing"},
              {"", "--file_list", "FILE_LIST", &o.file_list,
               "text file listing the recordings to analyse, one per line"},
          },
      .positionals = {{"input", &o.input, "folder or audio file to analyse"}},
  };
}

}  // namespace

std::variant<GivenOptions, HelpRequested, VersionRequested, UsageError> parse_given_options(
    const std::vector<std::string>& arguments) {
  GivenOptions parsed;
  try {
    // Help and version end the parse where they stand.
    BoundOptions bound = bind_options(option_table(parsed.options), arguments);
    if (bound.stop == StopAction::help) return HelpRequested{};
    if (bound.stop == StopAction::version) return VersionRequested{};
    parsed.given = std::move(bound.given);
    return parsed;
  } catch (const OptionError& failure) {
    // A bad command line leaves here as a value, so callers look at the variant rather than catch
    // OptionError.
    return UsageError{failure.message};
  }
}

// The same parse for callers that need only the options: the record of which ones were given is
// dropped.
ParseResult parse_arguments(const std::vector<std::string>& arguments) {
  auto parsed = parse_given_options(arguments);
  if (auto* given = std::get_if<GivenOptions>(&parsed)) return std::move(given->options);
  if (auto* error = std::get_if<UsageError>(&parsed)) return std::move(*error);
  if (std::holds_alternative<VersionRequested>(parsed)) return VersionRequested{};
  // The three other alternatives have been tested above, so only a help request gets here.
  return HelpRequested{};
}

// The order of the tests is the precedence: --taxonomy wins over --species_list, and both win over
// an analysis. With --taxonomy, for instance, a missing INPUT or a lone --lat is not reported,
// since the function returns before it looks at them.
std::variant<CommandChoice, UsageError> choose_command(const Options& args) {
  if (non_empty(args.taxonomy)) return CommandChoice::taxonomy;
  if (non_empty(args.species_list)) {
    // Absence is the test: 0 is a valid latitude and longitude.
    if (!args.lat || !args.lon) return UsageError{"--species_list needs --lat and --lon"};
    return CommandChoice::species_list;
  }
  // Either source of recordings will do, the input or a file list, but the output folder is
  // required with both.
  if (!(non_empty(args.input) || non_empty(args.file_list)) || !non_empty(args.output)) {
    return UsageError{"INPUT and -o are required"};
  }
  // Only an analysis has its settings checked; the other two commands have returned by now, so a
  // bad --overlap does not stop them.
  if (auto problem = analysis_settings_problem(args)) return std::move(*problem);
  return CommandChoice::analyse;
}

// Gives nullopt when the settings can be used. The overlap is the one setting tested here; the
// band, speed and batch size pass through unexamined.
std::optional<UsageError> analysis_settings_problem(const Options& args) {
  // Written so that NaN fails too.
  if (!model::is_valid_overlap(args.overlap)) return UsageError{"overlap must be 0-2.9 s (V3.0 uses 3 s windows)"};
  return std::nullopt;
}

// Carries the command line's values over to the model's settings. Apart from the batch size they
// are copied as given, so choose_command's overlap check has to come first. The number of threads
// is not part of these settings.
model::AcousticSettings prediction_settings(const Options& args) {
  model::AcousticSettings settings;
  // Set empty explicitly, so the result does not depend on what AcousticSettings starts with.
  settings.top_k = std::nullopt;
  settings.default_confidence_threshold = args.min_conf;
  settings.overlap_duration_s = args.overlap;
  settings.bandpass_fmin = args.fmin;
  settings.bandpass_fmax = args.fmax;
  settings.speed = args.audio_speed;
  // A batch holds at least one item: --batch_size 0 or -4 becomes 1 instead of a usage error.
  settings.batch_size = std::max(1, args.batch_size);
  return settings;
}

// The texts read only the table's names; the fields it points to are a
// scratch copy's.

std::string usage_text() {
  Options unused;
  return usage_line("usage: " + std::string(PROGRAM) + " ", usage_items(option_table(unused)));
}

std::string help_text() {
  Options unused;
  // The usage line comes first, then the model's name, then the option lists. Both parts are made
  // from option_table, so an option added there shows up in the help without a change here.
  return usage_text() + "\n" + std::string(model::MODEL_NAME) + " for Korvel" + "\n\n" +
         option_lists(option_table(unused));
}

}  // namespace korvel::bn3
