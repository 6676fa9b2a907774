// Entry of the bn3-embed program: bn3's process control around the
// embedding job.
#include "embed_command_line.hpp"
#include "embed_job.hpp"
#include "process_control.hpp"

int main(int argc, char** argv) {
  korvel::bn3::run_program(korvel::bn3_embed::PROGRAM, argc, argv, korvel::bn3_embed::run_embed_command_line);
}
