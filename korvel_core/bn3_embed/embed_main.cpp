// Entry of the bn3-embed program: bn3's process control around the
// embedding job.
#include "bn3/process_control.hpp"
#include "bn3_embed/embed_command_line.hpp"
#include "bn3_embed/embed_job.hpp"

int main(int argc, char** argv) {
  korvel::bn3::run_program(korvel::bn3_embed::PROGRAM, argc, argv, korvel::bn3_embed::run_embed_command_line);
}
