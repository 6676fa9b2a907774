/*
 * Builds the one-line message for a failed import, and finds the interpreter path and Python
 * version it depends on. loading_fault first separates a missing hooks module from a missing
 * analyser, then passes the latter to environment_fault when an environment is set. The checks
 * there run from the outermost cause inwards, and the first that fails gives the message. No
 * Python is run here: the answers come from the file system, pyvenv.cfg and the version macros of
 * Python.h.
 */
#include "bn24/environment.hpp"

#include <Python.h>

#include <cstdlib>
#include <fstream>
#include <system_error>

namespace fs = std::filesystem;

namespace korvel::bn24 {

namespace {

// The Python version bn24 embeds, e.g. "3.11".
std::string embedded_version() { return std::to_string(PY_MAJOR_VERSION) + "." + std::to_string(PY_MINOR_VERSION); }

// The result is a view into `text`, so it's valid only as long as the caller's string. Stripping
// "\r" lets a file with Windows line ends match too.
std::string_view trimmed(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r");
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t\r") - first + 1);
}

// "3.12" of "3.12.1" or "3.12.1.final.0".
std::string_view major_minor(std::string_view version) {
  // For "3.12.1" the second dot is at 4, which leaves "3.12"; with a single dot the search gives
  // npos and the whole text stays.
  const auto first_dot = version.find('.');
  if (first_dot == std::string_view::npos) return version;
  return version.substr(0, version.find('.', first_dot + 1));
}

std::string virtual_env_name(const std::string& virtual_env) {
  std::string name = "VIRTUAL_ENV=" + virtual_env;
  // A relative setting depends on the current folder, so the message shows the resolved path as
  // well.
  if (fs::path(virtual_env).is_relative()) {
    std::error_code ec;
    if (const fs::path absolute = fs::absolute(virtual_env, ec); !ec) name += " (" + absolute.string() + ")";
  }
  return name;
}

std::string lacked_module(std::string_view missing_module) {
  if (missing_module.empty()) return "cannot import birdnet_analyzer";
  std::string lack = "has no module '" + std::string(missing_module) + "'";
  // Compares the top-level package only: "birdnet_analyzer.x" counts as the analyser's own,
  // "numpy.x" as something it needs.
  if (missing_module.substr(0, missing_module.find('.')) != "birdnet_analyzer")
    lack += ", which birdnet_analyzer needs";
  return lack;
}

std::string environment_fault(std::string_view missing_module, const std::string& virtual_env) {
  const std::string name = virtual_env_name(virtual_env);
  std::error_code ec;
  const fs::path folder = fs::absolute(virtual_env, ec);
  // With `ec` a path that can't be examined yields false instead of an exception, so it's reported
  // here too.
  if (!fs::is_directory(folder, ec)) return name + " is not a folder";
  if (!fs::exists(folder / "pyvenv.cfg", ec))
    return name + " is not a Python virtual environment: it has no pyvenv.cfg";
  // A cfg without a version isn't a fault in itself and falls through to the missing module.
  if (const auto version = environment_python_version(folder / "pyvenv.cfg");
      version && major_minor(*version) != embedded_version()) {
    return name + " was made by Python " + *version + ", and bn24 runs Python " + embedded_version() +
           ": make the environment with python" + embedded_version() + " -m venv";
  }
  return "the environment " + name + " " + lacked_module(missing_module);
}

}  // namespace

std::optional<std::string> virtual_env_setting() {
  const char* value = std::getenv("VIRTUAL_ENV");
  if (value == nullptr || *value == '\0') return std::nullopt;
  return value;
}

fs::path interpreter_path(const std::optional<std::string>& virtual_env) {
  // fs::absolute leaves symlinks unresolved, which matters because Python finds its environment
  // from the path it's started by.
  if (virtual_env) return fs::absolute(*virtual_env) / "bin" / "python";
  return KORVEL_BN24_BASE_PYTHON;
}

std::optional<std::string> environment_python_version(const fs::path& pyvenv_cfg) {
  std::ifstream in(pyvenv_cfg);
  // A file that can't be opened ends the loop at once, giving nullopt.
  for (std::string line; std::getline(in, line);) {
    const auto equals = line.find('=');
    if (equals == std::string::npos) continue;
    const std::string_view key = trimmed(std::string_view(line).substr(0, equals));
    if (key == "version" || key == "version_info")
      return std::string(trimmed(std::string_view(line).substr(equals + 1)));
  }
  return std::nullopt;
}

std::string loading_fault(std::string_view missing_module, const std::optional<std::string>& virtual_env,
                          const fs::path& hooks_folder) {
  if (missing_module == HOOKS_MODULE) {
    const std::string file = std::string(HOOKS_MODULE) + ".py";
    std::error_code ec;
    if (!fs::exists(hooks_folder / file, ec)) {
      return "bn24: cannot load its hooks: no " + file + " in " + hooks_folder.string() +
             ", the folder that must sit beside the bn24 program";
    }
    return "bn24: cannot load its hooks from " + hooks_folder.string();
  }
  if (virtual_env) return "bn24: cannot load the analyser: " + environment_fault(missing_module, *virtual_env);
  return "bn24: cannot load the analyser: the system Python " + embedded_version() + " (" + KORVEL_BN24_BASE_PYTHON +
         ", as no VIRTUAL_ENV is set) " + lacked_module(missing_module) + "; activate the analyser's environment";
}

}  // namespace korvel::bn24
