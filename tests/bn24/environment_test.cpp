/*
 * Writes sample pyvenv.cfg texts into a scratch folder and checks the Python version read back
 * from each, or nullopt when there is none.
 */
#include "bn24/environment.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "scratch.hpp"

using korvel::bn24::environment_python_version;
using korvel::test::ScratchDir;
using korvel::test::write_file;

namespace {

struct Case {
  std::string pyvenv_cfg;
  std::optional<std::string> version;
};

}  // namespace

// venv writes "version", virtualenv and uv write "version_info".
TEST(Bn24Environment, ReadsThePythonVersionOfAVirtualEnvironment) {
  // The value comes back whole, so 3.12.1.final.0 keeps its suffix; the key must match exactly, so
  // versions yields nothing.
  const std::vector<Case> cases = {
      {"home = /usr/bin\ninclude-system-site-packages = false\nversion = 3.11.2\n", "3.11.2"},
      {"home = /opt/py/bin\nimplementation = CPython\nversion_info = 3.12.1.final.0\n", "3.12.1.final.0"},
      {"home=/usr/bin\r\nversion_info=3.13.0\r\n", "3.13.0"},
      {"home = /usr/bin\nversions = 3.9\n", std::nullopt},
      {"", std::nullopt},
  };
  const ScratchDir dir("bn24-env-test");
  for (const Case& c : cases) {
    write_file(dir / "pyvenv.cfg", c.pyvenv_cfg);
    EXPECT_EQ(environment_python_version(dir / "pyvenv.cfg"), c.version) << c.pyvenv_cfg;
  }
  // An absent file gives nullopt, not an exception.
  EXPECT_EQ(environment_python_version(dir / "missing.cfg"), std::nullopt);
}
