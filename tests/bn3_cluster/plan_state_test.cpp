#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "bn3_cluster/batch_script.hpp"
#include "bn3_cluster/plan_state.hpp"
#include "common/atomic_write.hpp"
#include "common/exclusive_file.hpp"
#include "scratch.hpp"

// Random names made predictable on demand, so that a test can plant files at
// exactly the temporary names the plan writer will try: this definition of
// getrandom(2) stands in for the C library's within the test and, while
// `counted_random` is set, hands out 0, 1, 2, ... as the random numbers.
namespace {
bool counted_random = false;
std::uint64_t next_random = 0;
}  // namespace

extern "C" ssize_t getrandom(void* buffer, size_t size, unsigned int flags) {
  if (!counted_random) return ::syscall(SYS_getrandom, buffer, size, flags);
  std::memset(buffer, 0, size);
  const std::uint64_t value = next_random++;
  std::memcpy(buffer, &value, std::min(size, sizeof value));
  return static_cast<ssize_t>(size);
}

namespace korvel::bn3_cluster {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::write_file;

class PlanStateTest : public testing::Test {
 protected:
  void TearDown() override { counted_random = false; }

  test::ScratchDir scratch_{"plan-state"};
  const fs::path out_ = scratch_.path() / "out";
  const fs::path state_ = out_ / ".cluster";
};

TEST_F(PlanStateTest, LinksPlantedAtTheWritersTemporaryNamesAreNeverWrittenThrough) {
  // Someone else who may write into OUT/.cluster plants links to a victim's
  // file at every name the writer would try first: the random names it will
  // draw, and the pid-only names earlier versions wrote through.
  fs::create_directories(state_);
  const fs::path victim = scratch_.path() / "victim.txt";
  write_file(victim, "the victim's own text");
  const std::string pid = std::to_string(::getpid());
  constexpr int PLANTED_DRAWS = 8;
  counted_random = true;
  std::vector<std::string> draws;
  for (int i = 0; i < PLANTED_DRAWS; ++i) draws.push_back(common::random_hex(16));
  ASSERT_EQ(draws.front(), std::string(16, '0')) << "the names are not the predicted ones";
  std::set<std::string> planted;
  const std::string stems[] = {"list_0", "list_1", std::string(RECORD_NAME), std::string(SCRIPT_NAME)};
  for (const auto& stem : stems) {
    planted.insert(stem + "." + pid + ".tmp");
    for (const auto& draw : draws) planted.insert(stem + "." + pid + "-" + draw + ".tmp");
  }
  for (const auto& name : planted) fs::create_symlink(victim, state_ / name);

  next_random = 0;
  const std::vector<TaskList> lists = {{{"/rec/a.wav", "/rec/b.wav"}, 2}, {{"/rec/c.wav"}, 1}};
  write_plan(out_, "0123456789abcdef", lists);
  next_random = 0;
  common::write_text_atomically(state_ / SCRIPT_NAME, "#!/bin/bash\n");
  counted_random = false;

  EXPECT_EQ(read_file(victim), "the victim's own text");
  for (const auto& name : planted) {
    EXPECT_TRUE(fs::is_symlink(state_ / name)) << name;
    EXPECT_EQ(fs::read_symlink(state_ / name), victim) << name;
  }
  EXPECT_FALSE(fs::is_symlink(state_ / "list_0"));
  EXPECT_EQ(read_file(state_ / "list_0"), "/rec/a.wav\n/rec/b.wav\n");
  EXPECT_EQ(read_file(state_ / "list_1"), "/rec/c.wav\n");
  EXPECT_EQ(read_file(state_ / SCRIPT_NAME), "#!/bin/bash\n");
  const StoredPlan plan = read_plan(out_);
  EXPECT_EQ(plan.id, "0123456789abcdef");
  EXPECT_EQ(plan.lists.size(), 2u);
}

TEST_F(PlanStateTest, TemporaryFilesOfKilledPlansGoWhateverListTheyWereFor) {
  fs::create_directories(state_);
  const std::string dead = std::to_string(test::dead_pid());
  // Left by plans killed before their renames, also of lists the new plan
  // doesn't have; a name of the user's own in the folder stays.
  const std::vector<std::string> left = {
      "list_0." + dead + ".tmp",
      "list_7." + dead + ".tmp",
      "plan." + dead + "-0123456789abcdef.tmp",
      "bn3-array.sh." + dead + "-00000000000000aa.tmp",
  };
  for (const auto& name : left) write_file(state_ / name, "left behind");
  write_file(state_ / "notes.txt", "mine");

  write_plan(out_, "feedfacefeedface", {{{"/rec/a.wav"}, 1}});

  EXPECT_EQ(test::names_in(state_), (std::set<std::string>{"list_0", "notes.txt", "plan"}));
}

}  // namespace
}  // namespace korvel::bn3_cluster
