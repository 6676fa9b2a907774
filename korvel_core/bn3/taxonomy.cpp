// The taxonomy export: one "~"-separated line per acoustic label, with the
// class from the model's labels table and whether the geo model knows the
// species.
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "bn3/commands.hpp"
#include "bn3/results.hpp"
#include "common/atomic_write.hpp"

namespace korvel::bn3 {

int taxonomy(const Options& args, model::Library& library, const Console& /*console: prints nothing*/) {
  // Both models' files first, so that a first run without network names all
  // that are missing at once.
  const model::ModelKind kinds[] = {model::ModelKind::acoustic, model::ModelKind::geo};
  library.prepare(kinds);
  const std::unique_ptr<model::AcousticModel> acoustic =
      library.load_acoustic(model::MODEL_VERSION, model::MODEL_BACKEND);
  const std::unique_ptr<model::GeoModel> geo = library.load_geo(model::MODEL_VERSION, model::MODEL_BACKEND);

  std::unordered_set<std::string> known;
  for (const auto& label : geo->species_list()) known.insert(split_label(label).first);

  const std::unordered_map<std::string, std::string> klass = acoustic->species_classes();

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
