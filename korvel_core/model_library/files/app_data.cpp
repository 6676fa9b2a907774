// The app-data folder, found as `birdnet` finds it: BIRDNET_APP_DATA when it
// is set (expanded and resolved as Python's pathlib does), else the user data
// folder + "birdnet" (model_library.hpp, app_data_folder).
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "model_library.hpp"

namespace korvel::model {
namespace {

namespace fs = std::filesystem;

// pathlib.Path(text).expanduser() of Python 3.11 on POSIX: only a leading
// "~" or "~user" part is replaced, by HOME (even an empty one) or the
// password database, with trailing slashes dropped; a user without an entry
// is an error, as Python raises one.
std::string expand_user(const std::string& text) {
  if (!text.starts_with('~')) return text;
  const std::size_t slash = text.find('/');
  const std::string first = text.substr(0, slash);
  std::string home;
  bool found = false;
  if (first == "~") {
    if (const char* value = std::getenv("HOME"); value != nullptr) {
      home = value, found = true;
    } else if (const passwd* entry = ::getpwuid(::getuid()); entry != nullptr && entry->pw_dir != nullptr) {
      home = entry->pw_dir, found = true;
    }
  } else if (const passwd* entry = ::getpwnam(first.c_str() + 1); entry != nullptr && entry->pw_dir != nullptr) {
    home = entry->pw_dir, found = true;
  }
  while (home.size() > 1 && home.back() == '/') home.pop_back();
  if (found && home.empty()) home = "/";
  if (!found || home.starts_with('~')) {
    throw Error("Cannot find the home folder of " +
                (first == "~" ? std::string("this user") : "user " + first.substr(1)) + " for " + text);
  }
  std::size_t rest = slash == std::string::npos ? text.size() : slash;
  while (rest < text.size() && text[rest] == '/') ++rest;
  return rest < text.size() ? (fs::path(home) / text.substr(rest)).string() : home;
}

// pathlib.Path.resolve() (not strict): absolute, links resolved as far as
// the path exists, "." and ".." folded; "" is the working folder.
fs::path resolve(const std::string& text) {
  const fs::path absolute = fs::absolute(text.empty() ? fs::path(".") : fs::path(text));
  fs::path resolved;
  try {
    resolved = fs::weakly_canonical(absolute);
  } catch (const fs::filesystem_error&) {
    resolved = absolute.lexically_normal();  // a part that may not be looked at stays as written
  }
  if (!resolved.has_filename() && resolved.has_relative_path()) resolved = resolved.parent_path();
  return resolved;
}

}  // namespace

fs::path app_data_folder() {
  if (const char* chosen = std::getenv("BIRDNET_APP_DATA"); chosen != nullptr) return resolve(expand_user(chosen));
#if defined(_WIN32)
  const char* roaming = std::getenv("APPDATA");
  if (roaming == nullptr) throw Error("Cannot find the app-data folder: APPDATA is not set");
  return fs::path(roaming) / "birdnet";
#elif defined(__APPLE__)
  return fs::path(expand_user("~/Library/Application Support")) / "birdnet";
#else
  return fs::path(expand_user("~/.local/share")) / "birdnet";
#endif
}

}  // namespace korvel::model
