// Entry of the bn24 program.
#include "bn24/front_end.hpp"

int main(int argc, char** argv) { return korvel::bn24::run(argc, argv); }
