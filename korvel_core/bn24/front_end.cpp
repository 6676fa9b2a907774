// pybind11's embedding over the bare C API: references are owned by RAII
// handles, Python errors arrive as one C++ exception type, and C++ strings and
// vectors convert to str and list without hand-written reference counting.
#include "bn24/front_end.hpp"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <pybind11/embed.h>
#include <pybind11/stl.h>

#include "bn24/environment.hpp"
#include "bn24/file_list.hpp"

namespace py = pybind11;

namespace korvel::bn24 {

namespace {

// How the front end ended: with a status, or by an interrupt (SIGINT) that
// no Python code caught.
struct Outcome {
  int status = 1;
  bool interrupted = false;
};

std::filesystem::path hooks_folder() {
  return std::filesystem::read_symlink("/proc/self/exe").parent_path() / HOOKS_FOLDER;
}

py::str fs_str(const std::string& text) {
  PyObject* decoded = PyUnicode_DecodeFSDefault(text.c_str());
  if (decoded == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::str>(decoded);
}

// What Python has buffered goes out before our own lines, so the streams keep
// their order.
void flush_python_streams() noexcept {
  try {
    py::module_ sys = py::module_::import("sys");
    for (const char* name : {"stdout", "stderr"}) {
      py::object stream = sys.attr(name);
      if (!stream.is_none()) stream.attr("flush")();
    }
  } catch (const py::error_already_set&) {
    // Nothing to keep in order on a stream that can't be flushed.
  }
}

void print_line(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

int fail(const std::string& message) {
  flush_python_streams();
  std::fprintf(stderr, "%s\n", message.c_str());
  return 1;
}

// The status that sys.exit(code) would give.
int exit_status(py::handle code) {
  if (code.is_none()) return 0;
  if (PyLong_Check(code.ptr())) {
    int overflow = 0;
    long value = PyLong_AsLongAndOverflow(code.ptr(), &overflow);
    return overflow != 0 ? 1 : static_cast<int>(value);
  }
  try {
    py::module_::import("sys").attr("stderr").attr("write")(py::str(code) + py::str("\n"));
  } catch (const py::error_already_set&) {
    // The status still says that the run failed.
  }
  return 1;
}

// The exception as Python prints it, then one line that says which
// environment was tried and what it lacks: in Python, a wrong environment, a
// missing hooks folder and an analyser that isn't installed all look alike.
int report_loading_fault(py::error_already_set& e) {
  std::string missing_module;
  try {
    if (py::object name = e.value().attr("name"); !name.is_none()) missing_module = name.cast<std::string>();
  } catch (const py::error_already_set&) {
    // Without the name the line still names the environment.
  }
  e.restore();
  PyErr_Print();
  return fail(loading_fault(missing_module, virtual_env_setting(), hooks_folder()));
}

Outcome front_end(int argc, char** argv) {
  try {
    py::module_ sys = py::module_::import("sys");
    sys.attr("path").attr("insert")(0, fs_str(hooks_folder().string()));
    // Importing the hooks installs the result-naming hook before any other
    // code of the analyser runs. As __main__ it is what spawn and forkserver
    // workers import again, so they get the hook too.
    py::module_ hooks;
    try {
      hooks = py::module_::import(HOOKS_MODULE);
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_ModuleNotFoundError)) throw;
      return {report_loading_fault(e)};
    }
    sys.attr("modules")["__main__"] = hooks;

    const std::vector<std::string> args(argv + std::min(argc, 1), argv + argc);
    const auto flag = std::find(args.begin(), args.end(), LIST_FLAG);
    if (flag == args.end()) return {fail("rizedev24_ozovede needs --file_list")};
    if (flag + 1 == args.end()) return {fail("--file_list needs a file")};

    flush_python_streams();
    const std::vector<std::string> files = select_recordings(read_file_list(*(flag + 1)), print_line);
    hooks.attr("install_file_collector")(files);

    // Keep Python's own decoding of each argument; drop the flag and its file.
    const auto flag_at = static_cast<std::size_t>(flag - args.begin()) + 1;
    py::list old_argv = sys.attr("argv");
    py::list new_argv;
    for (std::size_t i = 0; i < old_argv.size(); ++i) {
      if (i != flag_at && i != flag_at + 1) new_argv.append(old_argv[i]);
    }
    sys.attr("argv") = new_argv;

    py::object result = py::module_::import("birdnet_analyzer.analyze.cli").attr("main")();
    return {exit_status(result)};
  } catch (py::error_already_set& e) {
    if (e.matches(PyExc_SystemExit)) return {exit_status(e.value().attr("code"))};
    const bool interrupted = e.matches(PyExc_KeyboardInterrupt);
    e.restore();
    PyErr_Print();
    return {1, interrupted};
  } catch (const std::exception& e) {
    return {fail(std::string("bn24: ") + e.what())};
  }
}

// As the python launcher does after an uncaught KeyboardInterrupt: end by the
// default action of SIGINT, so that the parent sees an interrupted child.
int end_by_interrupt() {
  if (std::signal(SIGINT, SIG_DFL) != SIG_ERR) ::kill(::getpid(), SIGINT);
  return 128 + SIGINT;
}

}  // namespace

int run(int argc, char** argv) {
  PyConfig config;
  PyConfig_InitPythonConfig(&config);
  config.parse_argv = 0;  // the arguments belong to the analyser, not to Python
  // Signals as under the python launcher: SIGINT raises KeyboardInterrupt,
  // SIGPIPE and SIGXFSZ are ignored. Forked pool workers inherit this; with
  // SIGPIPE's default a worker writing to a parent killed by SIGTERM dies
  // inside the result queue's lock and its sibling waits on it for ever.
  config.install_signal_handlers = 1;
  const std::string executable = interpreter_path(virtual_env_setting()).string();
  if (PyStatus status = PyConfig_SetBytesString(&config, &config.executable, executable.c_str());
      PyStatus_Exception(status) != 0) {
    PyConfig_Clear(&config);
    std::fprintf(stderr, "bn24: %s\n", status.err_msg != nullptr ? status.err_msg : "cannot set up Python");
    return 1;
  }
  Outcome outcome;
  try {
    py::scoped_interpreter python(&config, argc, argv, false);
    outcome = front_end(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bn24: cannot start Python: %s\n", e.what());
    return 1;
  }
  return outcome.interrupted ? end_by_interrupt() : outcome.status;
}

}  // namespace korvel::bn24
