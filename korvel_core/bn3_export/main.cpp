// bn3-export: a finished bn3 job's results as the field's review tools open
// them. The commands live in the library; this entry hands them to the
// process control that bn3's other programs run in.
#include "bn3_export/export_command_line.hpp"
#include "bn3_export/export_commands.hpp"
#include "bn3_shared/program_process.hpp"

int main(int argc, char** argv) {
  // No library of its own to set up or to clean after on a cancel: it loads
  // no model, and its temporary files are removed by the stop itself.
  korvel::bn3::run_program(korvel::bn3_export::PROGRAM, argc, argv, korvel::bn3_export::run, {});
}
