// bn3-cluster: one bn3 job split over the tasks of a Slurm job array. The
// commands live in the library; this entry only hands them the process's
// console.
#include <string>
#include <vector>

#include "bn3_cluster/cluster_commands.hpp"
#include "bn3_shared/console.hpp"

int main(int argc, char** argv) {
  korvel::bn3::Console console = korvel::bn3::Console::standard_streams();
  return korvel::bn3_cluster::run(std::vector<std::string>(argv + 1, argv + argc), console);
}
