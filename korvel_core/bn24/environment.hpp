// Which Python environment bn24 runs as, and what to tell a user whose
// environment can't load the analyser.
//
// bn24 behaves as the Python of the virtual environment named by VIRTUAL_ENV,
// or, without one, as the system Python it embeds. A wrong environment shows
// up inside Python only as a ModuleNotFoundError; these functions turn it into
// one line that names the environment tried and what it lacks.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace korvel::bn24 {

// The hooks are the Python module HOOKS_MODULE in the folder HOOKS_FOLDER
// beside the program, where pool workers, plain Python processes, find them.
inline constexpr const char* HOOKS_MODULE = "korvel_bn24";
inline constexpr const char* HOOKS_FOLDER = "bn24_python";

// VIRTUAL_ENV as this process received it; an empty value counts as none.
std::optional<std::string> virtual_env_setting();

// The Python that bn24 stands in for: $VIRTUAL_ENV/bin/python, else the
// system Python bn24 was built against. The analyser's pool workers are
// started from it.
std::filesystem::path interpreter_path(const std::optional<std::string>& virtual_env);

// "3.12.1" from a virtual environment's pyvenv.cfg (its "version" or
// "version_info" key); nothing when the file or the key is missing.
std::optional<std::string> environment_python_version(const std::filesystem::path& pyvenv_cfg);

// One line (without "\n") for a failed load of the hooks module, which
// imports the analyser: `missing_module` is the ModuleNotFoundError's module
// name, `hooks_folder` the folder bn24 looked for its hooks in.
std::string loading_fault(std::string_view missing_module, const std::optional<std::string>& virtual_env,
                          const std::filesystem::path& hooks_folder);

}  // namespace korvel::bn24
