/*
 * Rewrites paths purely as text, part by part, so that different spellings of a path come out
 * alike.
 */
#include "common/paths.hpp"

namespace korvel::common {

namespace fs = std::filesystem;

fs::path tidy_path(std::string_view text) {
  const bool absolute = text.starts_with('/');
  std::string out = absolute ? "/" : "";
  std::size_t pos = 0;
  while (pos <= text.size()) {
    std::size_t slash = text.find('/', pos);
    if (slash == std::string_view::npos) slash = text.size();
    const std::string_view part = text.substr(pos, slash - pos);
    if (!part.empty() && part != ".") {
      // The root's own "/" already separates, so "//a/./b/" becomes "/a/b".
      if (!out.empty() && !out.ends_with('/')) out += '/';
      out += part;
    }
    pos = slash + 1;
  }
  if (out.empty()) out = ".";
  return fs::path(std::move(out));
}

std::string absolute_text(const fs::path& path) {
  if (path.is_absolute()) return tidy_path(path.native()).native();
  // An empty path gives the working folder itself, as the added "/" is tidied away.
  return tidy_path(fs::current_path().native() + "/" + path.native()).native();
}

}  // namespace korvel::common
