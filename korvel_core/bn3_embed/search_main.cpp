// Entry of the bn3-search program: bn3's process control around the search.
#include "bn3/process_control.hpp"
#include "bn3_embed/search.hpp"

int main(int argc, char** argv) {
  korvel::bn3::run_program(korvel::bn3_embed::SEARCH_PROGRAM, argc, argv, korvel::bn3_embed::run_search_command_line);
}
