// Entry of the bn3 program. Each command opens the model library only when it
// runs, so help and usage errors need none.
#include "bn3/commands.hpp"
#include "bn3/process_control.hpp"
#include "model_library.hpp"

namespace {

using korvel::bn3::Options;
using korvel::model::Library;

template <int (*command)(const Options&, Library&, const korvel::bn3::Console&)>
int with_library(const Options& args, const korvel::bn3::Console& console) {
  const std::unique_ptr<Library> library = korvel::model::open_library(console.library_messages());
  return command(args, *library, console);
}

}  // namespace

int main(int argc, char** argv) {
  // `run` makes the process-wide set-up first (set_up_process).
  korvel::bn3::run(argc, argv,
                   {
                       .analyse = with_library<korvel::bn3::analyse>,
                       .species_list = with_library<korvel::bn3::species_list>,
                       .taxonomy = with_library<korvel::bn3::taxonomy>,
                   });
}
