#include "bn3_shared/inputs.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <set>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "bn3_shared/console.hpp"
#include "bn3_shared/recording_outputs.hpp"
#include "common/posix_io.hpp"
#include "common/read_file.hpp"
#include "common/text_lines.hpp"
#include "common/utf8.hpp"

namespace korvel::bn3 {

namespace fs = std::filesystem;

namespace {

// The dot that starts a suffix, or npos when the name has none.
std::size_t suffix_dot(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == name.size()) return std::string_view::npos;
  return dot;
}

bool is_audio_name(std::string_view name) {
  if (name.starts_with("._")) return false;  // resource forks copied from macOS volumes
  const std::string suffix = common::to_lower(name_suffix(name));
  return std::ranges::find(AUDIO_EXT, suffix) != AUDIO_EXT.end();
}

// Without this check, stat() would stop at the NUL and test another file.
bool is_regular_file_followed(const std::string& path) {
  struct stat st{};
  return path.find('\0') == std::string::npos && ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string join(const std::string& folder, std::string_view name) {
  if (folder == ".") return std::string(name);
  std::string out = folder;
  if (!out.ends_with('/')) out += '/';
  out += name;
  return out;
}

// Component-by-component order of tidy paths without splitting them: a
// separator sorts before every other byte, so a component that ends first
// sorts first. Bytes compare unsigned, which is code-point order for UTF-8.
bool component_less(const fs::path& a, const fs::path& b) {
  const auto rank = [](char c) { return c == '/' ? 0 : static_cast<unsigned char>(c) + 1; };
  const std::string& x = a.native();
  const std::string& y = b.native();
  return std::lexicographical_compare(x.begin(), x.end(), y.begin(), y.end(),
                                      [&](char p, char q) { return rank(p) < rank(q); });
}

struct FolderId {
  dev_t device;
  ino_t inode;
  auto operator<=>(const FolderId&) const = default;
};

// Each folder is walked once, however many links lead to it: a link back
// into its own ancestry would loop, and a tree of links that never loops
// would still double the list at every level. A folder reached a second
// time is passed over, so its files are listed once, under the path by which
// the walk first reached it. Subfolders are walked in name order, whatever
// order the file system lists them in, so that path is always the same one:
// the first in the order of the result.
// A folder left out is said, so that a job never silently covers less than
// the tree the user named.
void note_unlisted(const Console& console, const std::string& folder, int error) {
  console.print_error_line("Note: could not list " + folder + ": " + common::errno_text(error) +
                           "; its recordings are not analysed");
}

void walk(const std::string& folder, std::set<FolderId>& visited, std::vector<fs::path>& found,
          const Console& console) {
  struct stat st{};
  if (::stat(folder.c_str(), &st) != 0) {
    // Gone (or never there, for the input itself) is nothing to list; a
    // folder out of reach (a path too long, no search permission) is one.
    if (errno != ENOENT && errno != ENOTDIR) note_unlisted(console, folder, errno);
    return;
  }
  if (!S_ISDIR(st.st_mode)) return;
  if (!visited.insert(FolderId{st.st_dev, st.st_ino}).second) return;

  const std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(folder.c_str()), &::closedir);
  if (!dir) return note_unlisted(console, folder, errno);
  std::vector<std::string> files;
  std::vector<std::string> folders;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(dir.get());
    if (entry == nullptr) {
      // A folder that can't be listed whole is passed over.
      if (errno != 0) return note_unlisted(console, folder, errno);
      break;
    }
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    std::string path = join(folder, name);
    bool is_folder = entry->d_type == DT_DIR;
    if (entry->d_type == DT_LNK || entry->d_type == DT_UNKNOWN) {
      struct stat target{};
      is_folder = ::stat(path.c_str(), &target) == 0 && S_ISDIR(target.st_mode);  // dangling: a file
    }
    if (is_folder) folders.push_back(std::move(path));
    else if (is_audio_name(name)) files.push_back(std::move(path));
  }
  for (auto& file : files) found.emplace_back(std::move(file));
  std::ranges::sort(folders, component_less);
  for (const auto& sub : folders) walk(sub, visited, found, console);
}

}  // namespace

std::string_view name_suffix(std::string_view name) {
  const std::size_t dot = suffix_dot(name);
  return dot == std::string_view::npos ? std::string_view{} : name.substr(dot);
}

std::string_view name_stem(std::string_view name) { return name.substr(0, std::min(suffix_dot(name), name.size())); }

std::vector<fs::path> collect_audio(const fs::path& inp, const Console& console) {
  const fs::path top = tidy_path(inp.native());
  if (is_regular_file_followed(top.native())) return {top};
  std::vector<fs::path> found;
  std::set<FolderId> visited;
  walk(top.native(), visited, found, console);
  std::ranges::sort(found, component_less);
  return found;
}

bool is_readable_kind(const fs::path& recording) { return is_regular_file_followed(recording.native()); }

std::vector<fs::path> read_file_list(const std::string& path, const Console& console) {
  std::string text = common::read_file(path);
  if (const auto bad = common::find_invalid_utf8(text))
    throw std::runtime_error("file list " + path + " is not valid UTF-8 (byte " + std::to_string(*bad) + ")");
  std::vector<fs::path> files;
  for (const std::string_view entry : common::list_entries(text)) {
    if (is_regular_file_followed(std::string(entry))) files.push_back(tidy_path(entry));
    else console.print_line("Not found, skipped: " + std::string(entry));
  }
  return files;
}

fs::path result_name(const fs::path& out_dir, const fs::path& audio) { return output_name(out_dir, audio, RESULT_CSV); }

bool has_result(const fs::path& out_dir, const fs::path& recording) {
  return has_output(out_dir, recording, RESULT_CSV);
}

}  // namespace korvel::bn3
