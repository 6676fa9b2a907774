// Tables of what the Python library `birdnet` 1.3 makes of its inputs: label
// texts generated from the published tables, and the folder BIRDNET_APP_DATA
// names. model_files_test.cpp checks our code against them,
// model_files_parity_test.cpp (label parity) the Python library itself.
#pragma once

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "scratch.hpp"

namespace korvel::model {

using korvel::test::ScopedEnv;

struct LabelsCase {
  std::string what, kind, labels_raw, taxonomy, expected;
};

// A blank first line is the header of the table, as csv.DictReader takes it,
// so it names no column; blank lines further down are skipped.
inline std::vector<LabelsCase> labels_cases() {
  const std::string labels = "sci_name;com_name\nTurdus merula;Blackbird\n\nParus major;Great Tit\n";
  const std::string taxonomy = "species_code,sci_name,com_name\nc2,Parus major,Great tit (taxonomy)\n";
  const std::string geo_labels = "c1\tTurdus merula\tBlackbird\nc2\tParus major\tGreat Tit\n";
  return {
      {"tables as published", "acoustic", labels, taxonomy,
       "Turdus merula_Blackbird\nParus major_Great tit (taxonomy)"},
      {"labels table starting with a blank line", "acoustic", "\n" + labels, taxonomy, ""},
      {"labels table starting with a blank CRLF line", "acoustic", "\r\n" + labels, taxonomy, ""},
      {"taxonomy starting with a blank line", "acoustic", labels, "\n" + taxonomy,
       "Turdus merula_Blackbird\nParus major_Great Tit"},
      {"geo: taxonomy starting with a blank line", "geo", geo_labels, "\r\n" + taxonomy,
       "Turdus merula_Blackbird\nParus major_Great Tit"},
      {"geo: blank lines inside the taxonomy", "geo", geo_labels,
       "species_code,sci_name,com_name\n\n\nc2,Parus major,T\n\n", "Turdus merula_Blackbird\nParus major_T"},
  };
}

struct AppDataCase {
  std::optional<std::string> home;  // nullopt: HOME unset
  std::string chosen;               // BIRDNET_APP_DATA
  std::string expected;             // "error": refused with a message
};

// Calls `check` once per case, with HOME and BIRDNET_APP_DATA set as the case
// says and the working folder a scratch home.
inline void for_each_app_data_case(const std::function<void(const AppDataCase&)>& check) {
  const korvel::test::ScratchDir home_dir("korvel-files-home");
  const std::filesystem::path& home = home_dir.path();
  const korvel::test::WorkingDirectory cwd(home);
  const std::string h = home.string();
  const std::string root = std::filesystem::path(::getpwnam("root")->pw_dir).lexically_normal().string();
  const std::vector<AppDataCase> cases = {
      {h, "/var/tmp/models", "/var/tmp/models"},
      {h, "", h},  // set but empty: the working folder
      {h, "~", h},
      {h, "~/models", h + "/models"},
      {h + "//", "~//models/./x/", h + "/models/x"},
      {h, "~root/models", root + "/models"},
      {h, "~root", root},
      {"", "~/models", "/models"},  // an empty HOME is taken as "/"
      {std::nullopt, "~/models", std::string(::getpwuid(::getuid())->pw_dir) + "/models"},
      {h, "~korvel-no-such-user/models", "error"},
      {h, "models/~/x", h + "/models/~/x"},  // only a leading "~" is expanded
      {h, "relative/../models", h + "/models"},
      {h, "/var/tmp/a/../models", "/var/tmp/models"},
  };
  for (const AppDataCase& c : cases) {
    SCOPED_TRACE("HOME=" + c.home.value_or("(unset)") + " BIRDNET_APP_DATA=" + c.chosen);
    const ScopedEnv home_env("HOME", c.home);
    const ScopedEnv chosen("BIRDNET_APP_DATA", c.chosen);
    check(c);
  }
}

}  // namespace korvel::model
