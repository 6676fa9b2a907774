// Path texts as every part of the system must write them alike: a recording's
// result rows are found again by the path the library reports, so bn3, the
// model library and bn3-cluster tidy and anchor paths with these functions
// only. Nothing here touches the file system except to read the working
// folder; links and ".." are never resolved. (folder_of is in posix_io.hpp.)
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace korvel::common {

// A path tidied: repeated separators become one, "." components and a
// trailing separator go, ".." stays; "." when nothing is left.
std::filesystem::path tidy_path(std::string_view text);

// `path` made absolute without resolving it: a relative path gets the working
// folder put in front, then the whole is tidied.
std::string absolute_text(const std::filesystem::path& path);

}  // namespace korvel::common
