// Prints the geo model's species list for one query, for the parity test:
//
//   geo_predict MODEL LABELS LAT LON WEEK|none MIN_CONFIDENCE
//
// One "name<TAB>confidence" line per row, in table order, the confidence with
// enough digits to give back the float32 exactly. A failure prints its text on
// standard error and exits 1.
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>
#include <string>

#include "model_library.hpp"

int main(int argc, char** argv) {
  korvel::model::prepare_process();
  if (argc != 7) {
    std::fprintf(stderr, "usage: geo_predict MODEL LABELS LAT LON WEEK|none MIN_CONFIDENCE\n");
    return 2;
  }
  try {
    const auto geo = korvel::model::load_geo_files({argv[1], argv[2]});
    const std::string week_text = argv[5];
    const std::optional<int> week = week_text == "none" ? std::nullopt : std::optional<int>(std::stoi(week_text));
    const auto result =
        geo->predict(std::strtod(argv[3], nullptr), std::strtod(argv[4], nullptr), week, std::strtod(argv[6], nullptr));
    for (const auto& row : result.to_dataframe().rows) {
      std::printf("%s\t%.9g\n", row.species_name.c_str(), row.confidence);
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  return 0;
}
