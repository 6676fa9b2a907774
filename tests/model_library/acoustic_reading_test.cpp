#include "model_library/acoustic/reading.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "scratch.hpp"

namespace korvel::model::acoustic {
namespace {

namespace fs = std::filesystem;

// Something that is no regular file under a recording's name (a FIFO, a
// device) is a recording that can't be read, told at once: no open of it may
// wait for a writer that never comes.
TEST(OpenRecording, WhatIsNoRegularFileIsUnreadableAndNeverBlocks) {
  const test::ScratchDir dir("acoustic-reading");
  const fs::path fifo = dir.path() / "live.wav";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  for (const fs::path& path : {fifo, fs::path("/dev/zero"), dir.path()}) {
    std::optional<std::string> failure;
    int pauses = 0;
    const auto reader = open_recording(path.native(), window_settings(AcousticSettings{}), failure,
                                       [&](std::chrono::milliseconds) { return ++pauses < 3; });
    EXPECT_FALSE(reader.has_value()) << path;
    ASSERT_TRUE(failure.has_value()) << path;
    EXPECT_NE(failure->find(path.native()), std::string::npos) << *failure;
    EXPECT_EQ(pauses, 0) << path << ": a shortage of descriptors was waited for";
  }
}

}  // namespace
}  // namespace korvel::model::acoustic
