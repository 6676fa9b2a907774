// The species-list command: which species the geo model expects at a place.
#include <optional>
#include <string>

#include "bn3/commands.hpp"
#include "bn3_shared/console.hpp"
#include "common/atomic_write.hpp"

namespace korvel::bn3 {

int species_list(const Options& args, model::Library& library, const Console& console) {
  const std::unique_ptr<model::GeoModel> geo = library.load_geo(model::MODEL_VERSION, model::MODEL_BACKEND);
  // -1 is "no particular week"; every other value goes to the model unchanged.
  const std::optional<int> week = args.week == -1 ? std::nullopt : std::optional<int>(args.week);
  const model::GeoResult prediction = geo->predict(args.lat.value(), args.lon.value(), week, args.sf_thresh);
  const model::GeoTable& table = prediction.to_dataframe();

  std::string text;
  for (const auto& row : table.rows) {
    text += row.species_name;
    text += '\n';
  }
  // Only now, with the prediction in hand, is the user's file touched.
  common::write_file_atomically(args.species_list.value_or(""), text, common::Existing::updated_in_place);
  console.print_line(std::to_string(table.size()) + " species");
  return 0;
}

}  // namespace korvel::bn3
