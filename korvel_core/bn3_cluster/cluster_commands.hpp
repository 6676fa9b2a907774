// bn3-cluster's three commands. Each returns the process's exit status and
// writes only through the console it is given, so tests run them in-process.
//
//   bn3::Console console = bn3::Console::standard_streams();
//   return korvel::bn3_cluster::run({"check", "-o", "out"}, console);
//
// The recordings are gathered and named exactly as bn3 does it (the library
// bn3 shares with us), and progress is judged the way bn3 judges it: by the
// result files in OUT.
#pragma once

#include <string>
#include <vector>

#include "bn3_cluster/cluster_command_line.hpp"
#include "bn3_shared/console.hpp"

namespace korvel::bn3_cluster {

int plan(const PlanRequest& request, const bn3::Console& console);
int sbatch(const SbatchRequest& request, const bn3::Console& console);
int check(const CheckRequest& request, const bn3::Console& console);

// The whole program on `words` (the arguments after its name): usage errors
// with status 2, other failures with status 1.
int run(const std::vector<std::string>& words, bn3::Console& console);

}  // namespace korvel::bn3_cluster
