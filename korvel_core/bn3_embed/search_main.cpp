// Entry of the bn3-search program: bn3's process control around the search.
#include "process_control.hpp"
#include "search.hpp"

int main(int argc, char** argv) {
  korvel::bn3::run_program(korvel::bn3_embed::SEARCH_PROGRAM, argc, argv, korvel::bn3_embed::run_search_command_line);
}
