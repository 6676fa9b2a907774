// Files that did not exist before, under names nobody can guess: the first
// step of every temporary file, run log and copy this system makes.
//
//   std::filesystem::path created;
//   FileDescriptor fd = create_new_file(folder, [] { return "run-" + random_hex(6) + ".log"; }, created, 0600);
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>

#include "common/file_descriptor.hpp"

namespace korvel::common {

// `digits` random lower-case hex digits from the kernel's generator, for
// names nobody can guess.
std::string random_hex(std::size_t digits = 16);

// Creates a file that did not exist, at `folder / next_name()`, never through
// a link; a name that is taken is passed over for the next one, up to 16
// times. `created` is the last name tried; on failure the descriptor is
// empty and errno says why.
FileDescriptor create_new_file(const std::filesystem::path& folder, const std::function<std::string()>& next_name,
                               std::filesystem::path& created, mode_t mode = 0666);

}  // namespace korvel::common
