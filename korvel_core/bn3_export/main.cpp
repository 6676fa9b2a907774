// bn3-export: a finished bn3 job's results as the field's review tools open
// them. The commands live in the library; this entry only hands them the
// process's console.
#include <string>
#include <vector>

#include "bn3_export/export_commands.hpp"
#include "bn3_shared/console.hpp"

int main(int argc, char** argv) {
  korvel::bn3::Console console = korvel::bn3::Console::standard_streams();
  return korvel::bn3_export::run(std::vector<std::string>(argv + 1, argv + argc), console);
}
