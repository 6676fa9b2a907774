/*
 * Follows a cluster run from the recordings found to the batch script that works through them.
 * Recordings that have a result, can't be read or can't stand on a list line are set apart, and
 * the rest are split by size into one list per task. The lists are written to the output folder
 * together with a record that vouches for them, and read back. The script tests look at the text
 * meant for Slurm and send quoted words through a real shell. No test builds on another: those
 * that touch the disk make a scratch folder of their own.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <numeric>
#include <random>

#include "bn3_cluster/batch_script.hpp"
#include "bn3_cluster/plan_state.hpp"
#include "bn3_cluster/planner.hpp"
#include "bn3_cluster/shell_quote.hpp"
#include "common/utf8.hpp"
#include "scratch.hpp"

namespace korvel::bn3_cluster {
namespace {

namespace fs = std::filesystem;
using Names = std::vector<std::string>;

// Takes the paths as text and leaves the list's byte total out of the comparison.
Names names_of(const TaskList& list) {
  Names names;
  for (const auto& p : list.recordings) names.push_back(p.native());
  return names;
}

// `expected` is compared as a whole, so both the order of the lists and the order within each list
// count.
struct SplitCase {
  const char* what;
  std::vector<Recording> recordings;
  int tasks;
  std::vector<Names> expected;
};

// The second case runs like this: r7 goes to the first list (7), r6 to the second (6), r5 to the
// second (11), r4 to the first (11), r3 on a tie to the first (14) and r2 to the second (13).
// Within a list the input's order returns, hence r7, r3, r4 and not r7, r4, r3. In the first case
// the two dawn recordings weigh 10 together and so come before the single 9.
TEST(SplitIntoLists, GroupsByResultNameAndBalancesBytes) {
  const std::vector<SplitCase> cases = {
      {"recordings sharing a result name share a list, in the order given",
       {{"a/dawn.wav", 5}, {"c/x.wav", 9}, {"b/dawn.flac", 5}},
       2,
       {{"a/dawn.wav", "b/dawn.flac"}, {"c/x.wav"}}},
      {"largest first, each to the lightest list; a list keeps the given order",
       {{"r2", 2}, {"r7", 7}, {"r3", 3}, {"r6", 6}, {"r5", 5}, {"r4", 4}},
       2,
       {{"r7", "r3", "r4"}, {"r2", "r6", "r5"}}},
      {"no more lists than groups",
       {{"a/x.wav", 1}, {"b/x.mp3", 1}, {"y.wav", 1}},
       5,
       {{"a/x.wav", "b/x.mp3"}, {"y.wav"}}},
      {"names that differ in case are different result files",
       {{"Dawn.wav", 1}, {"dawn.wav", 1}},
       2,
       {{"Dawn.wav"}, {"dawn.wav"}}},
      {"a folder name is no part of the result name",
       {{"a.wav/b.wav", 3}, {"b.wav", 3}},
       2,
       {{"a.wav/b.wav", "b.wav"}}},
      {"nothing to do gives no lists", {}, 3, {}},
      {"one task takes everything", {{"b.wav", 1}, {"a.wav", 2}}, 1, {{"b.wav", "a.wav"}}},
  };
  for (const auto& c : cases) {
    const auto lists = split_into_lists(c.recordings, "/out", c.tasks);
    std::vector<Names> got;
    for (const auto& list : lists) got.push_back(names_of(list));
    EXPECT_EQ(got, c.expected) << c.what;
  }
}

// When the heaviest list got its last group it was the lightest one, so at most average, and it
// ends no more than one group above that. The bound holds for whatever sizes are drawn, which
// matters because the standard fixes the numbers of mt19937 but not those of
// uniform_int_distribution.
TEST(SplitIntoLists, NoListExceedsTheAverageByMoreThanTheLargestGroup) {
  std::mt19937 random(7);
  std::vector<Recording> recordings;
  // i % 450 gives the names r0 to r49 twice and the others once: 450 groups from 500 recordings.
  for (int i = 0; i < 500; ++i)
    recordings.push_back(
        {"r" + std::to_string(i % 450) + ".wav", std::uniform_int_distribution<std::uintmax_t>(1, 1'000'000)(random)});
  const auto lists = split_into_lists(recordings, "/out", 7);
  ASSERT_EQ(lists.size(), 7u);
  std::uintmax_t total = 0, heaviest = 0, listed = 0;
  for (const auto& r : recordings) total += r.bytes;
  for (const auto& list : lists) {
    heaviest = std::max(heaviest, list.bytes);
    listed += list.recordings.size();
  }
  // Without this count, a split that lost recordings would meet the weight bound all the more
  // easily.
  EXPECT_EQ(listed, recordings.size());
  EXPECT_LE(heaviest, total / 7 + 2'000'000);  // a group holds at most two recordings
}

TEST(LeaveOutFinished, SkipsWhatHasAResultAsBn3DoesAndMakesTheRestAbsolute) {
  const test::ScratchDir dir("bn3-cluster-test");
  // The relative paths below, in the writes as well as in the calls, start from this folder, so
  // the change must come before them.
  const test::WorkingDirectory cwd(dir.path());
  test::write_file("rec/done.wav", "1234");
  test::write_file("rec/todo.wav", "123456");
  test::write_file("rec/folder.wav", "1");
  test::write_file("rec/linked.wav", "1");
  // An empty file is enough: that the result exists counts, not what it holds.
  test::write_file("out/done.BirdNET.results.csv", "");
  fs::create_directories("out/folder.BirdNET.results.csv");         // only a regular file is a result
  fs::create_symlink("nowhere", "out/linked.BirdNET.results.csv");  // a dangling link isn't either

  const std::vector<fs::path> found = {"rec/done.wav", "rec/todo.wav", "rec/folder.wav", "rec/linked.wav"};
  const Gathered gathered = leave_out_finished(found, "out");
  EXPECT_EQ(gathered.done, 1u);
  ASSERT_EQ(gathered.todo.size(), 3u);
  EXPECT_EQ(gathered.todo[0].path, dir.path() / "rec/todo.wav");
  EXPECT_EQ(gathered.todo[0].bytes, 6u);
  EXPECT_EQ(gathered.todo[1].path, dir.path() / "rec/folder.wav");
  EXPECT_EQ(gathered.todo[2].path, dir.path() / "rec/linked.wav");
  EXPECT_TRUE(gathered.unlistable.empty());

  // A list holds one path per line, so this name would read as two entries. The recording is
  // handed back with a reason, and the call itself doesn't fail.
  test::write_file("rec/two\nlines.wav", "1");
  const std::vector<fs::path> odd = {"rec/two\nlines.wav"};
  const Gathered refused = leave_out_finished(odd, "out");
  ASSERT_EQ(refused.unlistable.size(), 1u);
  EXPECT_EQ(refused.unlistable[0].second, "its name has a line break");
  EXPECT_TRUE(refused.todo.empty());
}

TEST(LeaveOutFinished, GivesNoTaskARecordingThatIsNoRegularFile) {
  // A task's bn3 would pass over a FIFO named in its list; bn3 reports it
  // as not read, and so does the plan.
  const test::ScratchDir dir("bn3-cluster-test");
  const test::WorkingDirectory cwd(dir.path());
  test::write_file("rec/a.wav", "1");
  // Nothing writes to this FIFO, so code that opened it for plain reading would hang here.
  ASSERT_EQ(::mkfifo("rec/live.wav", 0600), 0);
  fs::create_symlink("nowhere", "rec/gone.wav");

  const std::vector<fs::path> found = {"rec/a.wav", "rec/gone.wav", "rec/live.wav"};
  const Gathered gathered = leave_out_finished(found, "out");
  ASSERT_EQ(gathered.todo.size(), 1u);
  EXPECT_EQ(gathered.todo[0].path, dir.path() / "rec/a.wav");
  EXPECT_EQ(gathered.unreadable, (std::vector<fs::path>{"rec/gone.wav", "rec/live.wav"}));
}

TEST(UnlistableReason, NamesWhatAFileListLineCantHold) {
  // std::nullopt means that the path can be listed. C2 A0 is a no-break space in UTF-8, so white
  // space covers more than ASCII blanks. The byte-order mark has a literal of its own because a
  // hex escape runs on while hex digits follow, and would swallow the "da" of "data".
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"/data/site 1/it's (1).wav", std::nullopt},
      {"/data/Zaunkönig.wav", std::nullopt},
      {"/data/a\nb.wav", "its name has a line break"},
      {"/data/a\rb.wav", "its name has a line break"},
      {"/data/\xFF.wav", "its name is not valid UTF-8"},
      {"/data/take.wav ", "its name begins or ends with white space"},
      {"/data/take.wav\xC2\xA0", "its name begins or ends with white space"},
      {"\xEF\xBB\xBF"
       "data.wav",
       "its name begins with a byte-order mark"},
  };
  for (const auto& [path, reason] : cases) EXPECT_EQ(unlistable_reason(path), reason) << common::escape_controls(path);
}

TEST(PlanState, ReplacingAPlanDropsTheOldListsAndReadsBackWhatWasWritten) {
  const test::ScratchDir dir("bn3-cluster-test");
  const fs::path out = dir / "out";
  // Nothing has been written yet, and a missing plan is a PlanError too.
  EXPECT_THROW(read_plan(out), PlanError);

  std::vector<TaskList> three(3);
  three[0].recordings = {"/r/a.wav", "/r/b.wav"};
  three[1].recordings = {"/r/c d.wav"};
  three[2].recordings = {"/r/e.wav"};
  write_plan(out, "first", three);
  std::vector<TaskList> one(1);
  one[0].recordings = {"/r/c d.wav"};
  // The new plan needs one list where the old one had three, so list_1 and list_2 would survive if
  // writing only replaced the files it needs.
  write_plan(out, "second", one);

  const StoredPlan plan = read_plan(out);
  EXPECT_EQ(plan.id, "second");
  EXPECT_EQ(plan.lists, (std::vector<std::vector<std::string>>{{"/r/c d.wav"}}));
  EXPECT_EQ(test::read_file(list_path(out, 0)), "/r/c d.wav\n");
  EXPECT_FALSE(fs::exists(list_path(out, 1)));
  EXPECT_FALSE(fs::exists(list_path(out, 2)));

  // The record still counts this list, so the plan is refused and not taken for a shorter one.
  fs::remove(list_path(out, 0));
  EXPECT_THROW(read_plan(out), PlanError);
}

// Each case damages a freshly written plan of one list and expects a PlanError whose text holds
// `message`. Waiting shows as a test that never ends: a plain open of a FIFO for reading blocks
// until a writer comes, and /dev/zero has no end.
TEST(PlanState, ASabotagedPlanFolderIsReportedNeverWaitedOnOrReadWhole) {
  // Anyone who can write into OUT/.cluster can replace its files.
  struct Case {
    const char* what;
    std::function<void(const fs::path& state)> sabotage;
    const char* message;
  };
  // The old file must go first, since mkfifo fails on a name that exists. ASSERT_EQ returns from
  // this lambda only, so the case still goes on to read_plan.
  const auto fifo = [](const fs::path& path) {
    fs::remove(path);
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  };
  const auto replaced = [](const fs::path& path, const fs::path& target) {
    fs::remove(path);
    fs::create_symlink(target, path);
  };
  // The swapped list has the same nine bytes in length as the original, so only a check of its
  // content can tell them apart. The oversized record grows by 17 << 20 = 17825792 bytes, past the
  // limit of 16777216.
  const Case cases[] = {
      {"a FIFO for a list", [&](const fs::path& state) { fifo(state / "list_0"); }, "list_0: it is not a regular file"},
      {"the record a FIFO", [&](const fs::path& state) { fifo(state / "plan"); }, "plan: it is not a regular file"},
      {"the record a link to /dev/zero", [&](const fs::path& state) { replaced(state / "plan", "/dev/zero"); },
       "plan: it is not a regular file"},
      {"the record a link to a folder", [&](const fs::path& state) { replaced(state / "plan", state); },
       "plan: it is not a regular file"},
      {"a list swapped for another of the same length",
       [](const fs::path& state) { test::write_file(state / "list_0", "/r/b.wav\n"); },
       "list_0 is not the list this plan wrote"},
      {"the record without its digests",
       [](const fs::path& state) {
         const std::string record = test::read_file(state / "plan");
         test::write_file(state / "plan", record.substr(0, record.find("list_0 ")));
       },
       "(unexpected contents)"},
      {"the record 17 MB long",
       [](const fs::path& state) { std::ofstream(state / "plan", std::ios::app) << std::string(17 << 20, 'x'); },
       "plan: it is larger than 16777216 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const test::ScratchDir dir("bn3-cluster-test");
    const fs::path out = dir / "out";
    std::vector<TaskList> lists(1);
    lists[0].recordings = {"/r/a.wav"};
    write_plan(out, "id", lists);
    c.sabotage(state_folder(out));
    try {
      read_plan(out);
      ADD_FAILURE() << "read a sabotaged plan";
    } catch (const PlanError& e) {
      EXPECT_THAT(e.what(), ::testing::HasSubstr(c.message));
    }
  }
}

// What a POSIX shell makes of `word`.
std::string through_shell(const std::string& word) {
  // printf repeats its format for further arguments, so a word that fell apart shows: an unquoted
  // a b would come back as ab.
  const std::string command = "printf %s " + word;
  // The deleter closes the pipe and waits for the shell, after the loop below has read to the end
  // of the output.
  const std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), &::pclose);
  std::string out;
  char buffer[256];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe.get())) > 0;) out.append(buffer, n);
  return out;
}

TEST(BatchScript, EveryPathAndOptionReachesBn3AsOneWord) {
  for (const std::string text : {"plain", "it's", "a b", "$(touch x)`id`", "'';\"\\", "--min_conf=0.5", "tab\there"})
    EXPECT_EQ(through_shell(shell_quote(text)), text) << text;

  ScriptSettings settings;
  settings.out_dir = "/data/my out";
  settings.plan_id = "abc";
  // One digest per task: three of them give --array=0-2, and max_running adds the %2.
  settings.list_digests = {std::string(64, 'a'), std::string(64, 'b'), std::string(64, 'c')};
  settings.bn3 = "/opt/bn3";
  settings.model_cache = "/models";
  settings.cpus_per_task = 2;
  settings.max_running = 2;
  settings.directives = {{"time", "1:00:00"}};
  // A single quote can't stand inside single quotes, so 0.5' is expected as '0.5', then \', then
  // an empty ''.
  settings.bn3_options = {"--min_conf", "0.5'"};
  const std::string script = batch_script(settings);
  EXPECT_TRUE(script.starts_with("#!/bin/bash\n"));
  EXPECT_NE(script.find("\n#SBATCH --array=0-2%2\n#SBATCH --cpus-per-task=2\n#SBATCH --time=1:00:00\n"),
            std::string::npos);
  // The output folder has a blank, which an #SBATCH line can't carry.
  EXPECT_EQ(script.find("--output"), std::string::npos);
  EXPECT_NE(script.find("exec '/opt/bn3' --file_list \"$state/list_$task\" -o '/data/my out' --skip_existing_results "
                        "-t \"${SLURM_CPUS_PER_TASK:-1}\" '--min_conf' '0.5'\\'''\n"),
            std::string::npos);
}

// An empty answer means that the value is accepted; an empty value is itself a problem.
TEST(BatchScript, DirectiveValuesAreOnlyPlainText) {
  for (const std::string ok : {"1-00:00:00", "4G", "gpu,cpu", "/scratch/logs"})
    EXPECT_EQ(directive_value_problem(ok), "") << ok;
  for (const std::string bad : {"", "a b", "x\"y", "50%", "a\nb", "x#y"})
    EXPECT_NE(directive_value_problem(bad), "") << bad;
}

}  // namespace
}  // namespace korvel::bn3_cluster
