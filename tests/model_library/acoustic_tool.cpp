// Runs the acoustic model over recordings and prints what the library reports,
// one JSON object per line, for the parity tests and benchmarks:
//   {"file": {"inputs": [...], "rows": [[input, start, end, species, confidence|null], ...]}}
//   {"unprocessed": [...]}            after the last file
//   {"error": "..."}                  instead, when predict fails (exit status 1)
//
//   acoustic_tool --model M.onnx --labels L.txt [--workers N] [--batch N] [--overlap S]
//                 [--speed X] [--fmin HZ] [--fmax HZ] [--threshold C] [--top-k K] [--quiet] FILE...
// --quiet prints only the per-file row counts, for timing runs.
#include <cmath>
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "model_library.hpp"

namespace {

// Quotes text as a JSON string. The loop variable is unsigned so that bytes from 0x80 up, as in
// UTF-8 names, compare above 0x20 and pass through unchanged; as a signed char they would be
// negative and fall into the control character branch.
std::string json_string(const std::string& text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

std::string json_number(double v) {
  if (std::isnan(v)) return "null";
  if (std::isinf(v)) return v > 0 ? "Infinity" : "-Infinity";  // as Python's json reads them
  char buf[40];
  std::snprintf(buf, sizeof buf, "%.17g", v);
  return buf;
}

// Returns the exit status for a bad command line, 2, which keeps it distinct from the 1 of a
// failed prediction.
int usage() {
  std::cerr << "usage: acoustic_tool --model M --labels L [options] FILE...\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  korvel::model::ModelFiles files;
  korvel::model::AcousticSettings settings;
  bool quiet = false;
  std::vector<std::string> inputs;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    // Takes the argument after the current option. It advances the loop's own i, so the value is
    // not then parsed as an option or a file. A missing value throws into the catch below, as do
    // std::stoi and std::stod on text that is not a number.
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) throw std::invalid_argument(arg + " needs a value");
      return argv[++i];
    };
    try {
      if (arg == "--model") files.model = value();
      else if (arg == "--labels") files.labels = value();
      else if (arg == "--workers") settings.n_workers = std::stoi(value());
      else if (arg == "--batch") settings.batch_size = std::stoi(value());
      else if (arg == "--overlap") settings.overlap_duration_s = std::stod(value());
      else if (arg == "--speed") settings.speed = std::stod(value());
      else if (arg == "--fmin") settings.bandpass_fmin = std::stod(value());
      else if (arg == "--fmax") settings.bandpass_fmax = std::stod(value());
      else if (arg == "--threshold") settings.default_confidence_threshold = std::stod(value());
      else if (arg == "--top-k") settings.top_k = std::stoi(value());
      else if (arg == "--quiet") quiet = true;
      else if (arg.starts_with("--")) return usage();
      else inputs.push_back(arg);
    } catch (const std::exception& e) {
      std::cerr << e.what() << "\n";
      return usage();
    }
  }
  if (files.model.empty() || files.labels.empty()) return usage();

  try {
    auto model = korvel::model::load_acoustic_files(files);
    // The callback prints one complete line per FileResult, and std::endl flushes it, so lines
    // already written stay in the output if predict throws later.
    auto result = model->predict(inputs, settings, [&](const korvel::model::FileResult& r) {
      std::string line = "{\"file\": {\"inputs\": [";
      for (std::size_t i = 0; i < r.inputs.size(); ++i) line += (i ? ", " : "") + json_string(r.inputs[i]);
      if (quiet) {
        line += "], \"n_rows\": " + std::to_string(r.to_dataframe().size()) + "}}";
      } else {
        line += "], \"rows\": [";
        // Puts the separator before every row but the first, so zero rows give [] and two give
        // [...], [...].
        bool first = true;
        for (const auto& row : r.to_dataframe().rows) {
          line += (first ? "[" : ", [") + json_string(row.input) + ", " + json_number(row.start_time) + ", " +
                  json_number(row.end_time) + ", " + json_string(row.species_name) + ", " +
                  json_number(row.confidence) + "]";
          first = false;
        }
        line += "]}}";
      }
      std::cout << line << std::endl;
    });
    std::string line = "{\"unprocessed\": [";
    const auto& unprocessed = result.get_unprocessed_files();
    // The list may be absent; testing it in the loop condition comes before the dereference, and
    // an absent list prints as [].
    for (std::size_t i = 0; unprocessed && i < unprocessed->size(); ++i) {
      line += (i ? ", " : "") + json_string((*unprocessed)[i]);
    }
    std::cout << line << "]}" << std::endl;
    return 0;
  } catch (const korvel::model::Error& e) {
    // The error goes to stdout as JSON, in the same stream as the results, while command line
    // errors go to stderr.
    std::cout << "{\"error\": " << json_string(e.what()) << "}" << std::endl;
    return 1;
  }
}
