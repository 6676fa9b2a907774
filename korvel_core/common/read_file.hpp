// Reading a whole file.
#pragma once

#include <filesystem>
#include <string>

namespace korvel::common {

// All bytes of the file at `path`. Throws std::system_error, whose message
// names the file and whose code is the errno, when it can't be opened or read
// (a folder included).
std::string read_file(const std::filesystem::path& path);

}  // namespace korvel::common
