// bn3-cluster's option rules, its commands run in-process, and the check of a
// request against the partition's nodes, all without Slurm: fake sbatch and
// sinfo programs on PATH stand in for it.
#include "bn3_cluster/cluster_commands.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "bn3_cluster/cluster_command_line.hpp"
#include "bn3_cluster/plan_state.hpp"
#include "bn3_cluster/slurm.hpp"
#include "bn3_shared/option_parser.hpp"
#include "emulation.hpp"
#include "scratch.hpp"

namespace korvel::bn3_cluster {
namespace {

namespace fs = std::filesystem;
using Words = std::vector<std::string>;

// A request as one line of text, so a table can say what it expects.
std::string describe(const Request& request) {
  // HelpRequested, PlanRequest and CheckRequest are tried first; what is left must be an
  // SbatchRequest, or the std::get below throws std::bad_variant_access. A new kind of request
  // therefore needs its own branch here.
  if (std::holds_alternative<HelpRequested>(request)) return "help";
  if (const auto* plan = std::get_if<PlanRequest>(&request)) {
    // An option that wasn't given leaves no trace in the text, so a table row also proves that
    // input and list weren't set by mistake.
    return "plan out=" + plan->out.native() + (plan->input ? " input=" + *plan->input : "") +
           (plan->file_list ? " list=" + *plan->file_list : "") + " tasks=" + std::to_string(plan->tasks);
  }
  if (const auto* check = std::get_if<CheckRequest>(&request)) return "check out=" + check->out.native();
  const auto& sbatch = std::get<SbatchRequest>(request);
  std::string text = "sbatch out=" + sbatch.out.native() + " cpus=" + std::to_string(sbatch.cpus_per_task) +
                     " running=" + std::to_string(sbatch.max_running);
  // Directives appear in the order the request holds them, not the order typed: --time, --part,
  // --mem come out as time, mem, partition.
  for (const auto& [name, value] : sbatch.directives) text += " " + name + "=" + value;
  if (sbatch.bn3) text += " bn3=" + *sbatch.bn3;
  if (sbatch.script) text += " script=" + *sbatch.script;
  if (sbatch.submit) text += " submit";
  // Brackets keep the word boundaries visible: "--min_conf" "0.3" reads [--min_conf] [0.3], while
  // one joined word would read [--min_conf 0.3].
  for (const auto& option : sbatch.bn3_options) text += " [" + option + "]";
  return text;
}

// Gives a request and a refusal the same form, so one table can hold both. Only OptionError is
// turned into text; another exception escapes and fails the test.
std::string outcome(const Words& words) {
  try {
    return describe(parse_request(words));
  } catch (const bn3::OptionError& e) {
    return "error: " + e.message;
  }
}

struct OptionCase {
  Words words;
  std::string expected;
};

TEST(ClusterOptions, FollowBn3sRules) {
  // The rows also fix which rule wins. The last of a repeated option counts, so "--tasks=2 --tasks
  // ' +5 '" gives 5. Help wins over a missing -o and over a bad value after it. A bad value is
  // reported before an unknown option. An empty -o counts as none. running=0 stands for no
  // --max_running, and an explicit 0 is refused.
  const std::vector<OptionCase> cases = {
      {{"plan", "rec", "-o", "out", "--tasks", "3"}, "plan out=out input=rec tasks=3"},
      // Prefixes, joined values and "--opt=value", as bn3 takes them.
      {{"plan", "rec", "--out=out", "--ta", "3"}, "plan out=out input=rec tasks=3"},
      {{"plan", "-oout", "rec", "--tasks=2", "--tasks", " +5 "}, "plan out=out input=rec tasks=5"},
      {{"plan", "--file", "l.txt", "-o", "o", "--tasks", "1"}, "plan out=o list=l.txt tasks=1"},
      {{"check", "--output", "a b"}, "check out=a b"},
      {{"sbatch", "-o", "o"}, "sbatch out=o cpus=4 running=0"},
      {{"sbatch",  "-o",           "o",          "--cpus", "8",       "--max_r",  "2",        "--time",
        "1:00:00", "--part=debug", "--mem",      "4G",     "--bn3",   "/opt/bn3", "--script", "s.sh",
        "--sub",   "--",           "--min_conf", "0.3",    "--over=1"},
       "sbatch out=o cpus=8 running=2 time=1:00:00 mem=4G partition=debug bn3=/opt/bn3 script=s.sh submit "
       "[--min_conf] [0.3] [--over=1]"},
      {{"--help"}, "help"},
      {{"plan", "-h", "--tasks", "x"}, "help"},
      {{"sbatch", "--he"}, "help"},

      {{}, "error: a command is required: plan, sbatch or check"},
      {{"run"}, "error: unknown command 'run' (choose from plan, sbatch, check)"},
      {{"plan", "rec", "--tasks", "3"}, "error: -o OUT is required"},
      {{"plan", "rec", "-o", "", "--tasks", "3"}, "error: -o OUT is required"},
      {{"plan", "-o", "o", "--tasks", "3"}, "error: give INPUT or --file_list, one of them"},
      {{"plan", "rec", "--file_list", "l", "-o", "o", "--tasks", "1"}, "error: give INPUT or --file_list, one of them"},
      {{"plan", "rec", "-o", "o"}, "error: --tasks is required"},
      {{"plan", "rec", "-o", "o", "--tasks", "0"}, "error: argument --tasks: must be at least 1"},
      {{"plan", "rec", "-o", "o", "--tasks", "-2"}, "error: argument --tasks: must be at least 1"},
      {{"plan", "rec", "-o", "o", "--tasks", "x", "--bogus"}, "error: argument --tasks: invalid int value: 'x'"},
      {{"plan", "a", "b", "-o", "o", "--tasks", "1", "--bogus"}, "error: unrecognized arguments: b --bogus"},
      {{"check", "-o", "o", "extra"}, "error: unrecognized arguments: extra"},
      {{"check", "-o"}, "error: argument -o/--output: expected one argument"},
      {{"sbatch", "-o", "o", "--m", "1"}, "error: ambiguous option: --m could match --mem, --max_running"},
      {{"sbatch", "-o", "o", "--submit=yes"}, "error: argument --submit: ignored explicit argument 'yes'"},
      {{"sbatch", "-o", "o", "--cpus_per_task", "0"}, "error: argument --cpus_per_task: must be at least 1"},
      {{"sbatch", "-o", "o", "--max_running", "0"}, "error: argument --max_running: must be at least 1"},
      {{"sbatch", "-o", "o", "--time", "1 h"}, "error: argument --time: an #SBATCH line can't carry the character ' '"},
      {{"sbatch", "-o", "o", "--account", ""}, "error: argument --account: it is empty"},
      {{"plan", "rec", "-o", "o", "--tasks", "1", "--", "x"}, "error: unrecognized arguments: x"},
  };
  for (const auto& c : cases) {
    std::string shown;
    // Joins the words back into a command line, so that a failure names its row; the row without
    // words shows nothing.
    for (const auto& word : c.words) shown += " " + word;
    EXPECT_EQ(outcome(c.words), c.expected) << shown;
  }
}

TEST(ClusterOptions, Bn3OptionsAreCheckedByBn3sParserAndLeaveTheTasksSettingsAlone) {
  // An empty problem means the options are accepted. The row with "--week" "-1" shows that a
  // negative number is taken as a value and not as an unknown option. "--fmin 15000" fails at the
  // very edge of the range, because fmin must stay below an fmax that can't exceed 15000.
  const std::vector<std::pair<Words, std::string>> cases = {
      {{"--min_conf", "0.5", "--fmin=200", "-b", "4", "--week", "-1"}, ""},
      {{"--threads", "2"}, "-t/--threads follows --cpus_per_task"},
      {{"-t8"}, "-t/--threads follows --cpus_per_task"},
      {{"--thr=4"}, "-t/--threads follows --cpus_per_task"},
      // A value no user means is still a choice of threads.
      {{"-t", "-7"}, "-t/--threads follows --cpus_per_task"},
      {{"rec"}, "an INPUT can't be given; the plan's lists name the recordings"},
      {{"-o", "x"}, "-o is the plan's folder, given to bn3-cluster itself"},
      {{"--output="}, "-o is the plan's folder, given to bn3-cluster itself"},
      {{"--file_list", "x"}, "--file_list is the plan's list of each task"},
      {{"--taxonomy", "t.txt"}, "the tasks analyse; --species_list and --taxonomy can't be given"},
      {{"--species_list", "s.txt", "--lat", "1", "--lon", "2"},
       "the tasks analyse; --species_list and --taxonomy can't be given"},
      {{"--overlap", "3"}, "overlap must be 0-2.9 s (V3.0 uses 3 s windows)"},
      // Settings every task's prediction would refuse, in the library's words.
      {{"--fmin", "15000"},
       "invalid prediction settings: band-pass frequencies must be in [0, 15000] with fmin < fmax"},
      {{"--fmax", "20000"},
       "invalid prediction settings: band-pass frequencies must be in [0, 15000] with fmin < fmax"},
      {{"--audio_speed", "0"}, "invalid prediction settings: speed must be in [0.01, 100]"},
      {{"--audio_speed", "1000"}, "invalid prediction settings: speed must be in [0.01, 100]"},
      {{"--min_conf", "nan"}, "invalid prediction settings: default_confidence_threshold is NaN"},
      {{"--min_conf", "x"}, "argument --min_conf: invalid float value: 'x'"},
      {{"--f", "1"}, "ambiguous option: --f could match --fmin, --fmax, --file_list"},
      {{"-h"}, "-h/--help has no place here"},
      {{"--bogus"}, "unrecognized arguments: --bogus"},
  };
  for (const auto& [options, problem] : cases) {
    // Everything after "--" belongs to bn3, so the words before it are a valid sbatch request and
    // a refusal can come only from the row's own options.
    Words words = {"sbatch", "-o", "o", "--"};
    words.insert(words.end(), options.begin(), options.end());
    const std::string got = outcome(words);
    // An accepted row is checked by its start alone, as the rest of the text would only repeat its
    // options.
    if (problem.empty()) {
      EXPECT_TRUE(got.starts_with("sbatch ")) << got;
    } else {
      // The prefix "bn3 option: " tells the user which side of "--" the mistake is on. Printing
      // options[0] needs each row to have at least one word.
      EXPECT_EQ(got, "error: bn3 option: " + problem) << options[0];
    }
  }
}

TEST(SinfoReading, TheLargestNodeOfThePartition) {
  // The columns are partition, CPUs and memory in MB, as the sinfo format requested further down
  // gives them. The star marks the default partition, and the last row has a CPU count that can't
  // be read.
  const std::string listing =
      "debug* 2 1000\n"
      "debug* 4 3000\n"
      "gpu 16 64000\n"
      "odd x 1\n";
  struct Case {
    std::optional<std::string> partition;
    std::optional<int> cpus;
    std::uintmax_t memory = 0;
  };
  // Without a partition the starred one is used, and "debug" finds the same rows though they carry
  // the star. Of its two nodes, 4 CPUs with 3000 MB wins over 2 with 1000. An unknown partition
  // and one without a readable row both give nothing.
  for (const Case& c : {Case{std::nullopt, 4, 3000}, Case{"gpu", 16, 64000}, Case{"debug", 4, 3000},
                        Case{"none", std::nullopt}, Case{"odd", std::nullopt}}) {
    const auto largest = largest_node(listing, c.partition);
    EXPECT_EQ(largest ? std::optional(largest->cpus) : std::nullopt, c.cpus) << c.partition.value_or("default");
    // Memory is compared only when a node was found; the cases expecting none leave their memory
    // at 0.
    if (largest) {
      EXPECT_EQ(largest->memory_mb, c.memory);
    }
  }
  // Sizes summed up as "smallest+" say nothing of the largest node.
  EXPECT_EQ(largest_node("debug* 2+ 1000\n", std::nullopt), std::nullopt);
  // An empty listing gives no node at all, which is different from a node of size 0 that every
  // request would exceed.
  EXPECT_EQ(largest_node("", std::nullopt), std::nullopt);

  // Units step by 1024 and a bare number is in MB: 2G is 2 * 1024 = 2048. 1536K is 1.5 MB and
  // comes out as 2, so a part of a megabyte isn't dropped. A missing number, an unknown unit or a
  // negative size gives no value.
  const std::vector<std::pair<std::string, std::optional<std::uintmax_t>>> memory = {
      {"500", 500},       {"500M", 500},       {"2G", 2048},         {"1T", 1048576},      {"1536K", 2},
      {"", std::nullopt}, {"G", std::nullopt}, {"4X", std::nullopt}, {"-1G", std::nullopt}};
  for (const auto& [text, mb] : memory) EXPECT_EQ(memory_mb(text), mb) << text;

  const NodeSize node{2, 1000};
  // A request exactly as large as the node fits: 2 of 2 CPUs and 1000 of 1000 MB. An empty text
  // means there is no problem.
  EXPECT_EQ(oversized_request_problem(2, "1000M", std::nullopt, node), "");
  EXPECT_EQ(oversized_request_problem(4, std::nullopt, std::nullopt, node),
            "--cpus_per_task 4 is more than any node of the default partition has (2 CPUs), so no task could ever "
            "start; ask for --cpus_per_task 2 or fewer");
  // One CPU fits, so memory decides: 2G is 2048 MB against 1000. A named partition appears in the
  // message in place of "the default partition".
  EXPECT_EQ(oversized_request_problem(1, "2G", "debug", node),
            "--mem 2G is more than any node of partition debug has (1000 MB), so no task could ever start");
}

// A console whose streams are strings.
struct Captured {
  // Declared before the console, whose callbacks append to these strings through `this`. The
  // object therefore has to stay where it was built while the console is in use.
  std::string out, err;
  bn3::Console console{[this](std::string_view text) { out += text; }, [this](std::string_view text) { err += text; }};
  // Taking empties the stream, so the next take shows only what was printed since. Tests that
  // don't take between two runs see both outputs together.
  std::string take_out() { return std::exchange(out, {}); }
  std::string take_err() { return std::exchange(err, {}); }
};

using test::ScopedEnv;

void write_program(const fs::path& path, const std::string& script) {
  test::write_file(path, "#!/bin/sh\n" + script);
  // A search of PATH only starts files with the execute bit, so the fakes need it.
  fs::permissions(path, fs::perms::owner_all);
}

// A planned OUT with three recordings under a scratch folder, fake Slurm
// programs first on PATH and an empty model cache.
class ClusterRun : public testing::Test {
 protected:
  ClusterRun()
      : cwd_(dir_.path()),
        path_("PATH", (dir_ / "bin").native() + ":" + std::getenv("PATH")),
        cache_("BIRDNET_APP_DATA", (dir_ / "models").native()) {
    // The sizes are 5, 3 and 7 bytes. The two "dawn" files differ only in folder and extension, so
    // they share one result name; several tests below depend on that pair.
    test::write_file("rec/a/dawn.wav", "12345");
    test::write_file("rec/b/dawn.flac", "123");
    test::write_file("rec/dusk.wav", "1234567");
    write_program("bn3", "exit 0\n");
    // sbatch says what it was given, and its job id as --parsable has it.
    write_program("bin/sbatch", "echo \"$@\" > sbatch.args\necho '42;cluster'\n");
  }

  // The qualified name is needed, because inside the class a plain run would find this method and
  // not the command's entry point. The return value is the program's exit status.
  int run(const Words& words) { return bn3_cluster::run(words, captured_.console); }

  // dir_ has to come first: the constructor builds the other members from its path, and as members
  // are destroyed in reverse order, the folder outlives them.
  test::ScratchDir dir_{"bn3-cluster-test"};
  test::WorkingDirectory cwd_;
  ScopedEnv path_;
  ScopedEnv cache_;
  Captured captured_;
};

TEST_F(ClusterRun, PlanSbatchAndCheckWithoutSlurm) {
  const fs::path root = dir_.path();
  // An ASSERT, since the sbatch and check steps below have nothing to work on without a plan.
  ASSERT_EQ(run({"plan", "rec", "-o", "out", "--tasks", "3"}), 0) << captured_.err;
  // Three tasks were asked for, but the two dawn recordings have to stay in one list: 5 + 3 = 8 B
  // in list_0 and 7 B in list_1.
  EXPECT_EQ(captured_.take_out(),
            "Found 3 files to analyze\n"
            "list_0: 2 files, 8 B\n"
            "list_1: 1 files, 7 B\n"
            "Planned 3 files in 2 lists in out/.cluster (not 3: recordings sharing a result name count as one)\n"
            "Model files not yet cached in " +
                (root / "models").native() +
                ":\n"
                "  acoustic model v3.0 labels (" +
                (root / "models/acoustic-models/v3.0/labels_raw-8124b0ea2d18.csv").native() +
                ")\n"
                "  v3.0 taxonomy (" +
                (root / "models/taxonomy-v3/98b27fc4a77c/taxonomy_v0.2-Jun2026.csv").native() +
                ")\n"
                "  acoustic model v3.0 (" +
                (root / "models/acoustic-models/v3.0/onnx/model-fp32-999bb627e895.onnx").native() +
                ")\n"
                "The first task to need a file downloads it once (~570 MB in all) while the others wait for it on a "
                "lock file beside it; that needs a file system on which the nodes can lock a file.\n"
                "To fetch them before submitting instead, run once on this machine: bn3 --taxonomy taxonomy.txt\n");

  ASSERT_EQ(run({"sbatch", "-o", "out", "--bn3", "bn3", "--cpus", "2", "--", "--min_conf", "0.3"}), 0) << captured_.err;
  const fs::path script = root / "out/.cluster/bn3-array.sh";
  EXPECT_EQ(captured_.take_out(), "Wrote " + script.native() + ": 2 tasks, 2 CPUs each, model files from " +
                                      (root / "models").native() + "\nSubmit with: sbatch '" + script.native() + "'\n");
  const std::string text = test::read_file(script);
  // Array indexes start at 0 and run to the number of lists minus one, so that each task finds its
  // list_N by its own index.
  EXPECT_NE(text.find("#SBATCH --array=0-1\n#SBATCH --cpus-per-task=2\n"), std::string::npos) << text;
  // "bn3" and "out" were given as relative names and appear here as full paths, so the script
  // doesn't depend on the folder a task starts in. The user's options come last, each word quoted
  // separately.
  EXPECT_NE(text.find("exec '" + (root / "bn3").native() + "' --file_list \"$state/list_$task\" -o '" +
                      (root / "out").native() +
                      "' --skip_existing_results -t \"${SLURM_CPUS_PER_TASK:-1}\" "
                      "'--min_conf' '0.3'\n"),
            std::string::npos)
      << text;
  // Slurm doesn't create missing folders for a job's output files, so this one has to exist before
  // a submission.
  EXPECT_TRUE(fs::is_directory(root / "out/.cluster/logs"));

  // Status 1 tells a script that results are missing; 2 is kept for usage errors.
  EXPECT_EQ(run({"check", "-o", "out"}), 1);
  EXPECT_EQ(captured_.take_out(), "No result (list_0): " + (root / "rec/a/dawn.wav").native() + "\n" +
                                      "No result (list_0): " + (root / "rec/b/dawn.flac").native() + "\n" +
                                      "No result (list_1): " + (root / "rec/dusk.wav").native() + "\n" +
                                      "3 of 3 planned files have no result; bn3-cluster plan again covers them\n");
  // Two files finish three recordings, because dawn.wav and dawn.flac share a result. Both files
  // are empty, so it is their presence that counts.
  test::write_file("out/dawn.BirdNET.results.csv", "");
  test::write_file("out/dusk.BirdNET.results.csv", "");
  EXPECT_EQ(run({"check", "-o", "out"}), 0);
  EXPECT_EQ(captured_.take_out(), "All 3 planned files have a result\n");
  EXPECT_EQ(captured_.take_err(), "");
}

// An embedding job: its tasks run bn3-embed with the plan's format, and a
// recording is finished once all of its job's files are there.
TEST_F(ClusterRun, AnEmbeddingJobIsPlannedRunAndCheckedByItsOwnOutputs) {
  const fs::path root = dir_.path();
  write_program("bn3-embed", "exit 0\n");
  test::write_file("out/dusk.BirdNET.results.csv", "");  // bn3's result alone finishes nothing here
  // With --detections a recording needs both files, so dusk is already complete and is skipped,
  // leaving the dawn pair as the only list.
  test::write_file("out/dusk.BirdNET.embeddings.csv", "");
  ASSERT_EQ(run({"plan", "rec", "-o", "out", "--tasks", "3", "--embed", "--format", "csv", "--detections"}), 0)
      << captured_.err;
  EXPECT_TRUE(captured_.take_out().starts_with("Found 3 files to analyze\nSkipping 1 already analysed\nlist_0: 2 "));
  ASSERT_EQ(run({"sbatch", "-o", "out", "--bn3", "bn3-embed", "--", "--overlap", "1"}), 0) << captured_.err;
  captured_.take_out();
  const std::string text = test::read_file(root / "out/.cluster/bn3-array.sh");
  // --format and --detections were given to plan, not to sbatch, so they must have been kept with
  // the plan. They come before the user's own --overlap.
  EXPECT_NE(text.find("exec '" + (root / "bn3-embed").native() + "' --file_list \"$state/list_$task\" -o '" +
                      (root / "out").native() +
                      "' --skip_existing_results -t \"${SLURM_CPUS_PER_TASK:-1}\" "
                      "'--format' 'csv' '--detections' '--overlap' '1'\n"),
            std::string::npos)
      << text;
  // The embeddings alone don't finish the dawn recordings, as this job also asked for detections.
  test::write_file("out/dawn.BirdNET.embeddings.csv", "");
  EXPECT_EQ(run({"check", "-o", "out"}), 1);
  // The total is 2 and not 3: a recording skipped when planning isn't part of the plan.
  EXPECT_EQ(captured_.take_out(), "No result (list_0): " + (root / "rec/a/dawn.wav").native() + "\n" +
                                      "No result (list_0): " + (root / "rec/b/dawn.flac").native() + "\n" +
                                      "2 of 2 planned files have no result; bn3-cluster plan again covers them\n");
  test::write_file("out/dawn.BirdNET.results.csv", "");
  EXPECT_EQ(run({"check", "-o", "out"}), 0);
  // Without --embed these options are refused as a usage error, although the folder holds an
  // embedding plan.
  EXPECT_EQ(run({"plan", "rec", "-o", "out", "--tasks", "1", "--format", "csv"}), 2);
  EXPECT_NE(captured_.take_err().find("--format and --detections go with --embed"), std::string::npos);
}

TEST_F(ClusterRun, UsageErrorsShowTheUsageAndGiveStatus2) {
  // The fixture makes recordings but no plan, so the first check finds none. A usage error prints
  // the full usage text before its own line, and all of it goes to the error stream.
  EXPECT_EQ(run({"check", "-o", "out"}), 2);
  EXPECT_EQ(captured_.take_out(), "");
  EXPECT_EQ(captured_.take_err(), std::string(usage_text()) + "bn3-cluster: error: no plan in out (out/.cluster/plan" +
                                      " is missing); make one with bn3-cluster plan\n");

  EXPECT_EQ(run({"plan", "rec", "-o", "out", "--tasks", "1"}), 0);
  captured_.take_out();
  EXPECT_EQ(run({"sbatch", "-o", "out", "--bn3", "no-such-bn3"}), 2);
  // The program was named by a relative path, and the message shows the full path that was tried.
  EXPECT_EQ(captured_.take_err(), std::string(usage_text()) + "bn3-cluster: error: argument --bn3: no bn3 program at " +
                                      (dir_ / "no-such-bn3").native() + "; name it with --bn3\n");
  EXPECT_EQ(run({"sbatch", "-o", "out", "--bn3", "bn3", "--", "--overlap", "5"}), 2);
  EXPECT_EQ(
      captured_.take_err(),
      std::string(usage_text()) + "bn3-cluster: error: bn3 option: overlap must be 0-2.9 s (V3.0 uses 3 s windows)\n");
  // Both refusals came before the script was written, so no half-valid script is left to submit by
  // hand.
  EXPECT_FALSE(fs::exists(dir_ / "out/.cluster/bn3-array.sh"));

  EXPECT_EQ(run({"-h"}), 0);
  // Nothing was taken from this stream since the plan, so an exact match also shows that the two
  // refused sbatch runs printed nothing to it.
  EXPECT_EQ(captured_.take_out(), help_text());
}

TEST_F(ClusterRun, APlanBeingMadeRefusesASecondAndADamagedPlanIsOneLineWithStatus1) {
  ASSERT_EQ(run({"plan", "rec", "-o", "out", "--tasks", "2"}), 0);
  captured_.take_out();
  const std::string before = test::read_file("out/.cluster/plan");
  {
    // Holds the planning lock until the end of this block. The second plan runs in the same
    // process, so the lock has to refuse another holder even there; a classic fcntl record lock,
    // owned by the process, would let it through.
    const auto planning = lock_for_planning("out");
    EXPECT_EQ(run({"plan", "rec/a", "-o", "out", "--tasks", "1"}), 1);
    EXPECT_EQ(captured_.take_out(), "");
    EXPECT_EQ(captured_.take_err(),
              "bn3-cluster: error: another bn3-cluster plan is being made in out/.cluster right now; this one was not "
              "written\n");
  }
  // The refused plan asked for other recordings and another task count, so a changed record would
  // show here.
  EXPECT_EQ(test::read_file("out/.cluster/plan"), before);

  // Replaces a list behind the record's back. The file is still well formed, so it is the
  // comparison with what the plan recorded that has to notice it.
  test::write_file("out/.cluster/list_1", "/elsewhere/x.wav\n");
  const std::string damaged =
      "bn3-cluster: error: the plan record out/.cluster/plan is damaged (list_1 is not the list this plan wrote); "
      "make a new plan with bn3-cluster plan\n";
  // Damage is not a usage mistake: status 1 and a single line, without the usage text.
  EXPECT_EQ(run({"check", "-o", "out"}), 1);
  EXPECT_EQ(captured_.take_err(), damaged);
  EXPECT_EQ(run({"sbatch", "-o", "out", "--bn3", "bn3"}), 1);
  EXPECT_EQ(captured_.take_err(), damaged);
  EXPECT_EQ(captured_.take_out(), "");
  EXPECT_FALSE(fs::exists("out/.cluster/bn3-array.sh"));
}

TEST_F(ClusterRun, SubmitRefusesATaskLargerThanEveryNodeOfItsPartition) {
  ASSERT_EQ(run({"plan", "rec", "-o", "out", "--tasks", "2"}), 0);
  captured_.take_out();
  // sinfo lists what it was asked for: the default partition has 2-CPU nodes.
  write_program("bin/sinfo",
                "echo \"$@\" > sinfo.args\n"
                "case \"$*\" in *--partition=big*) echo 'big 64 500000' ;; *) echo 'debug* 2 4000' ;; esac\n");

  // No --cpus is given, so the default of 4 applies and exceeds the 2 CPUs that the fake sinfo
  // reports.
  EXPECT_EQ(run({"sbatch", "-o", "out", "--bn3", "bn3", "--submit"}), 1);
  EXPECT_EQ(captured_.take_err(),
            "bn3-cluster: error: --cpus_per_task 4 is more than any node of the default partition has (2 CPUs), so no "
            "task could ever start; ask for --cpus_per_task 2 or fewer. Nothing was submitted.\n");
  // The fake's echo joins its arguments with spaces, so the format, a single argument, shows
  // without quotes. The file is overwritten by each call and holds the latest one only.
  EXPECT_EQ(test::read_file("sinfo.args"), "-N --noheader --format=%P %c %m\n");
  // sbatch.args is written by the fake sbatch, so its absence proves that sbatch was never
  // started.
  EXPECT_FALSE(fs::exists("sbatch.args"));
  EXPECT_FALSE(fs::exists("out/.cluster/bn3-array.sh"));

  // CPUs and memory are both too large here, and the CPU problem is the one reported.
  EXPECT_EQ(run({"sbatch", "-o", "out", "--bn3", "bn3", "--submit", "--mem", "8G"}), 1);
  EXPECT_NE(captured_.take_err().find("--cpus_per_task 4 is more"), std::string::npos);
  // With the CPUs now fitting, memory is reached: 8G is 8192 MB against 4000.
  EXPECT_EQ(run({"sbatch", "-o", "out", "--bn3", "bn3", "--submit", "--cpus", "2", "--mem", "8G"}), 1);
  EXPECT_EQ(captured_.take_err(),
            "bn3-cluster: error: --mem 8G is more than any node of the default partition has (4000 MB), so no task "
            "could ever start. Nothing was submitted.\n");

  const fs::path script = dir_ / "out/.cluster/bn3-array.sh";
  // 16 CPUs fit the 64 of partition big, though they would be refused in the default one; the node
  // check has to look at the partition the job will use.
  EXPECT_EQ(run({"sbatch", "-o", "out", "--bn3", "bn3", "--submit", "--partition", "big", "--cpus", "16"}), 0)
      << captured_.err;
  EXPECT_EQ(test::read_file("sinfo.args"), "-N --noheader --format=%P %c %m --partition=big\n");
  EXPECT_EQ(test::read_file("sbatch.args"), "--parsable " + script.native() + "\n");
  const std::string out = captured_.take_out();
  // The fake sbatch answers "42;cluster", the --parsable form of job id and cluster name, and only
  // the part before the semicolon is shown.
  EXPECT_TRUE(out.ends_with("\nSubmitted job 42 with 2 tasks\n")) << out;
}

TEST_F(ClusterRun, SubmitGoesAheadWhenSinfoCantTellAndReportsAMissingSbatch) {
  ASSERT_EQ(run({"plan", "rec", "-o", "out", "--tasks", "1"}), 0);
  captured_.take_out();
  write_program("bin/sinfo", "echo 'slurm_load_partitions: Unable to contact slurm controller' >&2\nexit 1\n");
  // The node check is a help, not a condition: when sinfo fails there is no size to compare with,
  // and the job is submitted with nothing said on the error stream beforehand.
  EXPECT_EQ(run({"sbatch", "-o", "out", "--bn3", "bn3", "--submit"}), 0) << captured_.err;
  EXPECT_TRUE(captured_.take_out().ends_with("Submitted job 42 with 1 tasks\n"));

  write_program("bin/sbatch", "echo 'sbatch: error: Batch job submission failed' >&2\nexit 1\n");
  EXPECT_EQ(run({"sbatch", "-o", "out", "--bn3", "bn3", "--submit"}), 1);
  const fs::path script = dir_ / "out/.cluster/bn3-array.sh";
  // The exact match shows that sbatch's own error line doesn't pass through the console; only the
  // command's summary does.
  EXPECT_EQ(captured_.take_err(), "bn3-cluster: error: sbatch refused the script " + script.native() + "\n");

  // Skipping returns from the test here, so the checks above have already counted and only the
  // missing-program case is left out.
  if (test::under_user_mode_emulation()) GTEST_SKIP() << "qemu-user, not the kernel, reports a missing program";
  fs::remove("bin/sbatch");
  fs::remove("bin/sinfo");
  // Drops the rest of PATH, so that a real Slurm installed on the machine isn't found in place of
  // the removed fakes. Being a local, it is destroyed before the fixture's path_.
  const ScopedEnv only_ours("PATH", (dir_ / "bin").native());
  // sinfo is gone as well, which again doesn't stop the submission; the error is the one from
  // starting sbatch.
  EXPECT_EQ(run({"sbatch", "-o", "out", "--bn3", "bn3", "--submit"}), 1);
  EXPECT_EQ(captured_.take_err(), "bn3-cluster: error: can't run sbatch: No such file or directory\n");
}

}  // namespace
}  // namespace korvel::bn3_cluster
