#include "temp_file.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "scratch.hpp"

namespace korvel::common {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::read_file;
using test::write_file;

class TempFileTest : public testing::Test {
 protected:
  std::set<std::string> names() const { return test::names_in(dir_); }

  TempFile written(const std::string& name, const std::string& content) {
    return prepare_replacement(dir_ / name, content);
  }

  test::ScratchDir scratch_{"temp-file"};
  const fs::path dir_ = scratch_.path();
};

TEST_F(TempFileTest, NamesFollowTheirPatternAndADroppedFileGoes) {
  struct Case {
    TempNaming naming;
    std::string prefix;
    std::string suffix;
    std::size_t random_digits;
  };
  const std::string pid = std::to_string(::getpid());
  const Case cases[] = {
      {{.stem = "dawn.BirdNET.results"}, "dawn.BirdNET.results." + pid + "-", ".tmp", 16},
      {{.stem = "model.onnx", .with_pid = false, .suffix = ".part"}, "model.onnx.", ".part", 16},
  };
  for (const auto& c : cases) {
    {
      const TempFile temp(dir_, c.naming, {});
      const std::string name = temp.path().filename().native();
      ASSERT_TRUE(name.starts_with(c.prefix) && name.ends_with(c.suffix)) << name;
      const std::string random = name.substr(c.prefix.size(), name.size() - c.prefix.size() - c.suffix.size());
      EXPECT_EQ(random.size(), c.random_digits) << name;
      EXPECT_EQ(random.find_first_not_of("0123456789abcdef"), std::string::npos) << name;
      EXPECT_EQ(names(), std::set<std::string>{name});
    }
    EXPECT_TRUE(fs::is_empty(dir_)) << "a file never published is removed";
  }

  // Only the object that holds the file last removes it.
  std::optional<TempFile> moved;
  {
    TempFile first(dir_, {.stem = "a"}, {});
    moved.emplace(std::move(first));
  }
  ASSERT_TRUE(fs::exists(moved->path()));
  moved->publish(dir_ / "a");
  EXPECT_EQ(names(), std::set<std::string>{"a"});
}

TEST_F(TempFileTest, BatchesReachTheirNamesInOrderWithTheirStepsBetween) {
  std::vector<std::string> events;  // touched on the publisher's thread only, read after wait()
  {
    BatchPublisher publisher(10s);
    for (int i = 0; i < 5; ++i) {
      const std::string name = "r" + std::to_string(i) + ".csv";
      publisher.publish(written(name, "content " + std::to_string(i)), dir_ / name,
                        [&events, name, this](const fs::filesystem_error* failure) {
                          EXPECT_EQ(failure, nullptr);
                          // Each file is at its name when its step runs.
                          events.push_back(name + (fs::exists(dir_ / name) ? " there" : " missing"));
                        });
      if (i == 2) publisher.then([&events] { events.push_back("step"); });
    }
    // Far within the window: wait() publishes without waiting for it.
    const auto start = std::chrono::steady_clock::now();
    publisher.wait();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    EXPECT_EQ(events, (std::vector<std::string>{"r0.csv there", "r1.csv there", "r2.csv there", "step", "r3.csv there",
                                                "r4.csv there"}));

    // What is still queued when the publisher goes is published.
    publisher.publish(written("last.csv", "last"), dir_ / "last.csv", [](const fs::filesystem_error*) {});
  }
  EXPECT_EQ(read_file(dir_ / "r3.csv"), "content 3");
  EXPECT_EQ(read_file(dir_ / "last.csv"), "last");
  EXPECT_EQ(names().size(), 6u) << "no temporary file is left";
}

TEST_F(TempFileTest, AFileThatCantTakeItsNameIsReportedAndRemoved) {
  std::vector<std::string> events;
  BatchPublisher publisher(0ms);
  fs::create_directory(dir_ / "taken.csv");
  write_file(dir_ / "taken.csv" / "inside", "x");
  publisher.publish(written("a.csv", "a"), dir_ / "taken.csv", [&events](const fs::filesystem_error* failure) {
    events.push_back(failure == nullptr ? "published" : failure->code().message());
  });
  publisher.publish(written("b.csv", "b"), dir_ / "b.csv", [&events](const fs::filesystem_error* failure) {
    events.push_back(failure == nullptr ? "published" : failure->code().message());
  });
  publisher.wait();
  EXPECT_EQ(events, (std::vector<std::string>{std::make_error_code(std::errc::is_a_directory).message(), "published"}));
  EXPECT_EQ(names(), (std::set<std::string>{"b.csv", "taken.csv"}));
}

}  // namespace
}  // namespace korvel::common
