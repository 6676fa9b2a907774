/*
 * Turns the arguments of bn3-embed into EmbedOptions, or into a help, version or usage-error
 * answer, and makes the usage and help texts. One option table serves both uses: for parsing it
 * points at the fields to fill, for the texts at throwaway ones, so an option added to it is
 * parsed and documented alike. Values are bound first and checked afterwards.
 */
#include "bn3_embed/embed_command_line.hpp"

#include <utility>

#include "bn3_shared/command_line.hpp"
#include "bn3_shared/option_table.hpp"

namespace korvel::bn3_embed {

namespace {

constexpr std::string_view DESCRIPTION = "Per-window embeddings of BirdNET V3.0 for Korvel";

// Where the table's options put their values; the referenced objects must outlive the table. The
// format stays text here, because it is compared with npz and csv after binding.
struct Fields {
  bn3::Options& o;
  std::optional<std::string>& format;
  bool& detections;
};

bn3::OptionTable option_table(const Fields& f) {
  bn3::Options& o = f.o;
  return {
      .options =
          {
              {"-h", "--help", "", bn3::StopAction::help, "show this help message and exit"},
              {"", "--version", "", bn3::StopAction::version,
               "show the version of bn3-embed and of the ONNX Runtime it runs, and exit", bn3::InUsage::left_out},
              {"-o", "--output", "OUTPUT", &o.output, "folder that receives the embeddings files"},
              {"", "--format", "FORMAT", &f.format,
               "npz (NumPy arrays, as birdnet's encode saves them) or csv (one row per window) (default: npz)"},
              {"", "--detections", "", &f.detections,
               "also write each recording's bn3 result file from the same inference"},
              bn3::with_default({"", "--min_conf", "MIN_CONF", &o.min_conf,
                                 "confidence threshold for the detections of --detections"}),
              bn3::with_default({"", "--overlap", "OVERLAP", &o.overlap, bn3::overlap_help()}),
              bn3::with_default({"", "--fmin", "FMIN", &o.fmin, "lower edge of the band-pass filter in Hz"}),
              bn3::with_default({"", "--fmax", "FMAX", &o.fmax, "upper edge of the band-pass filter in Hz"}),
              bn3::with_default({"", "--audio_speed", "AUDIO_SPEED", &o.audio_speed, "speed factor for the audio"}),
              bn3::with_default({"-t", "--threads", "THREADS", &o.threads, "number of parallel workers"}),
              bn3::with_default({"-b", "--batch_size", "BATCH_SIZE", &o.batch_size, "inference batch size"}),
              {"", "--skip_existing_results", "", &o.skip_existing_results,
               "leave out recordings whose files (embeddings, and with --detections the result) already exist"},
              {"", "--file_list", "FILE_LIST", &o.file_list, "text file listing the recordings to embed, one per line"},
          },
      .positionals = {{"input", &o.input, "folder or audio file to embed"}},
  };
}

}  // namespace

EmbedParse parse_embed_arguments(const std::vector<std::string>& arguments) {
  EmbedOptions parsed;
  std::optional<std::string> format;
  try {
    // The table is a temporary, but its pointers lead to `parsed` and `format`, so the values are
    // still there after this statement.
    const bn3::BoundOptions bound = bind_options(option_table({parsed.analysis, format, parsed.detections}), arguments);
    // Answered before the checks below, so that `--help` alone isn't refused for its missing
    // input.
    if (bound.stop == bn3::StopAction::help) return bn3::HelpRequested{};
    if (bound.stop == bn3::StopAction::version) return bn3::VersionRequested{};
  } catch (const bn3::OptionError& failure) {
    return bn3::UsageError{failure.message};
  }
  const bn3::Options& o = parsed.analysis;
  // A file list can stand in for the input, but the output folder is required either way. The
  // first check that fails gives the message: required arguments, then bn3's settings, then the
  // format.
  if (!(bn3::non_empty(o.input) || bn3::non_empty(o.file_list)) || !bn3::non_empty(o.output))
    return bn3::UsageError{"INPUT and -o are required"};
  if (auto problem = bn3::analysis_settings_problem(o)) return std::move(*problem);
  // Without --format the npz default of EmbedOptions stays. The comparison is exact, so `CSV` is a
  // usage error.
  if (format && *format == "csv") parsed.format = Format::csv;
  else if (format && *format != "npz") return bn3::UsageError{"--format must be npz or csv"};
  return parsed;
}

std::string embed_usage_text() {
  // Nothing is parsed into these locals; they give the table's pointers something to point at
  // while the text is made.
  bn3::Options unused;
  std::optional<std::string> format;
  bool detections = false;
  return bn3::usage_line("usage: " + std::string(PROGRAM) + " ",
                         bn3::usage_items(option_table({unused, format, detections})));
}

std::string embed_help_text() {
  bn3::Options unused;
  std::optional<std::string> format;
  bool detections = false;
  return embed_usage_text() + "\n" + std::string(DESCRIPTION) + "\n\n" +
         bn3::option_lists(option_table({unused, format, detections}));
}

}  // namespace korvel::bn3_embed
