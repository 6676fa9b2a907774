#include "model_library/model_copy/model_cache.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "acoustic_test_models.hpp"
#include "model_library/runtime/runtime.hpp"

namespace {

namespace fs = std::filesystem;
using korvel::model::open_through_cache;
using korvel::model::OpenedModel;
using korvel::runtime::Session;
using korvel::runtime::SessionOptions;
using ::testing::HasSubstr;

const SessionOptions OPTIONS{.intra_op_threads = 1, .inter_op_threads = 1};

// Three different windows, so that every score depends on the weights.
std::vector<float> windows() {
  std::vector<float> samples(3 * 96000);
  for (std::size_t i = 0; i < samples.size(); ++i) {
    const double t = static_cast<double>(i % 96000) / 32000.0;
    const double f = 600.0 + 1700.0 * static_cast<double>(i / 96000);
    samples[i] = static_cast<float>(0.3 * std::sin(2 * M_PI * f * t * (1 + 0.2 * t)));
  }
  return samples;
}

// Both outputs' bytes: a copy made or used wrongly changes at least one bit.
std::string outputs(const Session& session) {
  const auto samples = windows();
  const std::int64_t shape[] = {3, 96000};
  std::string bytes;
  for (const auto& t : session.run("input", samples, shape, {"predictions", "embeddings"})) {
    bytes.append(reinterpret_cast<const char*>(t.values.data()), t.values.size() * sizeof(float));
  }
  return bytes;
}

std::vector<std::string> entries(const fs::path& cache) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(cache)) {
    if (e.is_directory()) names.push_back(e.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

class ModelCache : public ::testing::Test {
 protected:
  // One model with a convolution stack and matrix products, so the copy holds
  // re-laid-out weights, the largest of them in its mapped weights file.
  static void SetUpTestSuite() {
    scratch_ = std::make_unique<korvel::test::ScratchDir>("korvel-cache-test");
    dir_ = scratch_->path();
    korvel::test::make_acoustic_model(dir_ / "source", 40, "--cost realistic");
    plain_ = outputs(Session(dir_ / "source" / "model.onnx", OPTIONS));
  }
  static void TearDownTestSuite() { scratch_.reset(); }

  void SetUp() override {
    work_ = dir_ / ::testing::UnitTest::GetInstance()->current_test_info()->name();
    fs::create_directories(work_);
    fs::copy_file(dir_ / "source" / "model.onnx", model());
  }

  fs::path model() const { return work_ / "model-fp32-0123456789ab.onnx"; }
  fs::path cache() const { return work_ / "cache"; }

  OpenedModel open() const { return open_through_cache(model(), cache(), OPTIONS, 96000); }

  static inline std::unique_ptr<korvel::test::ScratchDir> scratch_;
  static inline fs::path dir_;
  static inline std::string plain_;
  fs::path work_;
};

TEST_F(ModelCache, ColdAndWarmCopiesScoreExactlyAsThePlainLoad) {
  const OpenedModel cold = open();
  EXPECT_TRUE(cold.built);
  EXPECT_FALSE(cold.note) << *cold.note;
  EXPECT_EQ(outputs(*cold.session), plain_);
  const fs::path entry = korvel::model::cache_entry(model(), cache());
  EXPECT_THAT(entries(cache()), ::testing::ElementsAre(entry.filename().string()));
  for (const char* name : {"model.onnx", "weights.bin", "entry.txt"}) EXPECT_TRUE(fs::is_regular_file(entry / name));

  const OpenedModel warm = open();
  EXPECT_FALSE(warm.built);
  EXPECT_FALSE(warm.note);
  EXPECT_EQ(outputs(*warm.session), plain_);
  EXPECT_EQ(warm.session->model_path(), model()) << "messages name the source, not the copy";
}

TEST_F(ModelCache, ProcessesStartingTogetherBuildOnce) {
  constexpr int kThreads = 4;  // each opens its own lock file description, as processes do
  std::vector<OpenedModel> opened(kThreads);
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < kThreads; ++i) threads.emplace_back([&, i] { opened[i] = open(); });
  }
  int built = 0;
  for (const auto& o : opened) {
    built += o.built ? 1 : 0;
    EXPECT_FALSE(o.note) << *o.note;
    EXPECT_EQ(outputs(*o.session), plain_);
  }
  EXPECT_EQ(built, 1);
  EXPECT_EQ(entries(cache()).size(), 1u) << "no temporary folder is left";
}

TEST_F(ModelCache, DamagedOrForeignEntriesAreRebuiltBeforeTheyAreMapped) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& entry)> damage;
  };
  const auto overwrite = [](const fs::path& file, double where, const std::string& bytes) {
    std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(static_cast<std::streamoff>(static_cast<double>(fs::file_size(file)) * where));
    f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  };
  const fs::path sound = work_ / "sound-entry";
  const auto plant_fifo = [](const fs::path& file) {
    fs::remove(file);
    ASSERT_EQ(::mkfifo(file.c_str(), 0644), 0);
  };
  const auto plant_link = [](const fs::path& file, const fs::path& target) {
    fs::remove(file);
    fs::create_symlink(target, file);
  };
  const std::vector<Case> cases{
      {"weights cut short",
       [](const fs::path& e) { fs::resize_file(e / "weights.bin", fs::file_size(e / "weights.bin") / 2); }},
      {"weights emptied", [](const fs::path& e) { fs::resize_file(e / "weights.bin", 0); }},
      {"one weight byte changed", [&](const fs::path& e) { overwrite(e / "weights.bin", 0.61, "\x7f"); }},
      {"graph overwritten", [&](const fs::path& e) { overwrite(e / "model.onnx", 0.3, std::string(64, '\xff')); }},
      {"record missing", [](const fs::path& e) { fs::remove(e / "entry.txt"); }},
      {"graph missing", [](const fs::path& e) { fs::remove(e / "model.onnx"); }},
      {"made for another ONNX Runtime",
       [](const fs::path& e) {
         std::string record;
         std::getline(std::ifstream(e / "entry.txt"), record, '\0');
         const auto at = record.find("onnx runtime ");
         record.replace(at, 13, "onnx runtime 0.");
         std::ofstream(e / "entry.txt", std::ios::trunc) << record;
       }},
      // A FIFO opened for reading would wait for a writer for good, and
      // /dev/zero would be read without end: a hang is the failure.
      {"weights a FIFO", [&](const fs::path& e) { plant_fifo(e / "weights.bin"); }},
      {"graph a FIFO", [&](const fs::path& e) { plant_fifo(e / "model.onnx"); }},
      {"record a link to /dev/zero", [&](const fs::path& e) { plant_link(e / "entry.txt", "/dev/zero"); }},
      {"weights a link to /dev/zero", [&](const fs::path& e) { plant_link(e / "weights.bin", "/dev/zero"); }},
      {"weights a link to the sound weights",
       [&](const fs::path& e) { plant_link(e / "weights.bin", sound / "weights.bin"); }},
      {"an entry of another model under this name",
       [&](const fs::path& e) {
         // Made for a model with another name (so another key), then moved here.
         const fs::path other = work_ / "other.onnx";
         fs::copy_file(model(), other, fs::copy_options::overwrite_existing);
         const fs::path other_cache = work_ / "other-cache";
         (void)open_through_cache(other, other_cache, OPTIONS, 96000);
         fs::remove_all(e);
         fs::rename(korvel::model::cache_entry(other, other_cache), e);
       }},
  };
  // Each case damages a fresh copy of one sound entry, so that it pays for
  // one build and proof, the rebuild, instead of two.
  ASSERT_TRUE(open().built);
  const fs::path entry = korvel::model::cache_entry(model(), cache());
  fs::copy(entry, sound);
  const auto put_sound_entry = [&] {
    fs::remove_all(entry);
    fs::copy(sound, entry);
  };
  put_sound_entry();
  ASSERT_FALSE(open().built) << "a copied sound entry is used as it is";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    put_sound_entry();
    c.damage(entry);
    const OpenedModel again = open();
    EXPECT_TRUE(again.built);
    EXPECT_FALSE(again.note) << *again.note;
    EXPECT_EQ(outputs(*again.session), plain_);
    EXPECT_FALSE(open().built) << "the rebuilt entry is used";
    EXPECT_EQ(entries(cache()).size(), 1u);
  }
}

// Checking a large copy by sampled blocks once missed bytes between the
// samples, and the damaged weights were used run after run.
TEST(ModelCacheOfALargeModel, DamageBetweenWhatSamplesWouldReadIsFound) {
  const korvel::test::ScratchDir scratch("korvel-cache-large");
  const fs::path& dir = scratch.path();
  // 270,000 labels: a 69 MB head weight, so the weights file is over 64 MB.
  korvel::test::make_acoustic_model(dir / "source", 270000, "--cost realistic");
  const fs::path model = dir / "source" / "model.onnx";
  const auto scores = [](const Session& session) {
    const auto samples = windows();
    const std::int64_t shape[] = {3, 96000};
    const auto out = session.run("input", samples, shape, {"predictions"});
    return std::string(reinterpret_cast<const char*>(out[0].values.data()), out[0].values.size() * sizeof(float));
  };
  const std::string plain = scores(Session(model, OPTIONS));
  ASSERT_TRUE(open_through_cache(model, dir / "cache", OPTIONS, 96000).built);
  const fs::path weights = korvel::model::cache_entry(model, dir / "cache") / "weights.bin";
  const auto size = fs::file_size(weights);
  ASSERT_GT(size, std::uintmax_t{64} << 20);
  {
    // Halfway between two of 256 evenly spread 4-KB samples.
    std::fstream f(weights, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(static_cast<std::streamoff>(size / 256 * 100 + size / 512));
    f.write("\x55\xaa", 2);
  }
  const OpenedModel again = open_through_cache(model, dir / "cache", OPTIONS, 96000);
  EXPECT_TRUE(again.built) << "the damaged copy is rebuilt";
  EXPECT_FALSE(again.note);
  EXPECT_EQ(scores(*again.session), plain);
  fs::remove_all(dir);
}

// Two releases of this library sharing one cache have two keys for one
// model; each once removed the other's copy, and every run rebuilt.
TEST_F(ModelCache, CopiesOfTwoKeysUsedInTurnBothStayWarm) {
  const fs::path other = work_ / "model-fp32-ba9876543210.onnx";
  fs::copy_file(model(), other);
  const auto open_other = [&] { return open_through_cache(other, cache(), OPTIONS, 96000); };
  ASSERT_TRUE(open().built);
  ASSERT_TRUE(open_other().built);
  for (int turn = 0; turn < 2; ++turn) {
    SCOPED_TRACE(turn);
    const OpenedModel first = open();
    EXPECT_FALSE(first.built);
    EXPECT_FALSE(first.note);
    EXPECT_EQ(outputs(*first.session), plain_);
    const OpenedModel second = open_other();
    EXPECT_FALSE(second.built);
    EXPECT_FALSE(second.note);
  }
}

TEST_F(ModelCache, ABuildKeepsTheRecentlyUsedEntriesOfOtherKeysAndLeavesOtherMachinesAlone) {
  const auto set_last_use = [](const fs::path& path, std::chrono::hours ago) {
    fs::last_write_time(path, fs::file_time_type::clock::now() - ago);
  };
  const auto replace_model = [&](int hours) {
    // Another modification time makes another key.
    fs::last_write_time(model(), fs::file_time_type::clock::now() - std::chrono::hours(hours));
    return korvel::model::cache_entry(model(), cache()).filename().string();
  };
  const std::string unused = replace_model(1);
  ASSERT_TRUE(open().built);
  set_last_use(cache() / unused, std::chrono::hours(24 * 15));
  const std::string older = replace_model(2);
  ASSERT_TRUE(open().built);
  set_last_use(cache() / older, std::chrono::hours(3));
  const std::string newer = replace_model(3);
  ASSERT_TRUE(open().built);
  set_last_use(cache() / newer, std::chrono::hours(2));
  const std::string recent = replace_model(4);
  ASSERT_TRUE(open().built);
  set_last_use(cache() / recent, std::chrono::hours(1));
  // An entry of a CPU kind this machine is not, on a shared file system.
  const std::string other_cpu = "00000000-0123456789abcdef";
  fs::create_directories(cache() / other_cpu);

  const std::string current = replace_model(5);
  ASSERT_TRUE(open().built);
  // Gone: the one unused for over two weeks, and the least recently used of
  // the rest beyond the two kept.
  std::vector<std::string> expected{current, recent, newer, other_cpu};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(entries(cache()), expected);
}

// ONNX Runtime once opened weights.bin again by name after it was checked:
// another file of the same size put there in between was run, with wrong
// results. A session runs the file that was checked, or the entry is checked
// again (and here rebuilt).
TEST_F(ModelCache, WeightsSwappedUnderTheEntryAfterItsCheckAreNotRun) {
  const OpenedModel first = open();
  ASSERT_TRUE(first.built);
  const fs::path weights = first.entry / "weights.bin";
  const auto size = fs::file_size(weights);
  ASSERT_GT(size, 0u);
  // Same size, other bytes, put in place by rename as another process would.
  const fs::path swapped = work_ / "swapped.bin";
  std::ofstream(swapped, std::ios::binary) << std::string(static_cast<std::size_t>(size), '\x3f');
  fs::rename(swapped, weights);
  // A second session of this process, for another setting, as bn3 makes
  // one: its entry counts as checked already.
  SessionOptions packed = OPTIONS;
  packed.prepack_weights = false;
  const OpenedModel second = open_through_cache(model(), cache(), packed, 96000, first.entry);
  EXPECT_FALSE(second.note) << *second.note;
  EXPECT_EQ(outputs(*second.session), plain_);
  EXPECT_TRUE(second.built) << "the swap was found";
  EXPECT_EQ(outputs(*first.session), plain_) << "the first session still runs what it mapped";
}

// The process ids of this process's children.
std::vector<pid_t> children() {
  std::vector<pid_t> pids;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string stat;
    std::getline(std::ifstream(e.path() / "stat"), stat);
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream fields(stat.substr(close + 2));
    char state = 0;
    pid_t parent = 0;
    if (fields >> state >> parent && parent == ::getpid()) pids.push_back(std::stoi(name));
  }
  return pids;
}

// A proof child ended from outside says nothing of the copy; only a crash
// does. A hangup once had the good copy recorded as refused for good, and an
// undecided proof ran again, as long, for the next session of the process.
TEST_F(ModelCache, OnlyACrashOfTheProofRefusesTheCopyAndAnUndecidedProofIsNotRepeated) {
  struct Case {
    int signal;
    bool refused;
  };
  const Case cases[] = {{SIGHUP, false}, {SIGXCPU, false}, {SIGKILL, false}, {SIGTERM, false},
                        {SIGSEGV, true}, {SIGBUS, true},   {SIGABRT, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::strsignal(c.signal));
    // A model of its own name, so a key of its own.
    const fs::path model = work_ / ("model-" + std::to_string(c.signal) + ".onnx");
    fs::copy_file(this->model(), model);
    std::atomic<bool> done{false};
    std::atomic<int> signalled{0};
    std::jthread killer([&] {
      while (!done) {
        for (const pid_t child : children()) {
          if (::kill(child, c.signal) == 0) ++signalled;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    });
    const OpenedModel first = open_through_cache(model, cache(), OPTIONS, 96000);
    done = true;
    killer.join();
    ASSERT_GT(signalled.load(), 0) << "the proof ran no child";
    ASSERT_TRUE(first.note);
    EXPECT_EQ(outputs(*first.session), plain_) << "the job goes on with the plain load";
    const fs::path refusal = cache() / (korvel::model::cache_entry(model, cache()).filename().string() + ".refused");
    EXPECT_EQ(fs::exists(refusal), c.refused) << *first.note;
    EXPECT_THAT(*first.note, HasSubstr(c.refused ? "was refused" : "could not be proven"));

    // The same process, another setting: no second proof.
    SessionOptions other = OPTIONS;
    other.prepack_weights = false;
    const OpenedModel again = open_through_cache(model, cache(), other, 96000);
    EXPECT_FALSE(again.built);
    ASSERT_TRUE(again.note);
    EXPECT_THAT(*again.note, HasSubstr(c.refused ? "refused earlier" : "could not be proven"));
  }
}

TEST_F(ModelCache, ACacheThatCantBeMadeFallsBackToThePlainLoadWithOneNote) {
  std::ofstream(work_ / "file") << "a file where the cache folder's parent should be";
  const OpenedModel opened = open_through_cache(model(), work_ / "file" / "cache", OPTIONS, 96000);
  ASSERT_TRUE(opened.note);
  EXPECT_THAT(*opened.note, HasSubstr(model().string()));
  EXPECT_THAT(*opened.note, HasSubstr("loaded as it is"));
  EXPECT_EQ(opened.note->find('\n'), std::string::npos);
  EXPECT_EQ(outputs(*opened.session), plain_);
}

TEST_F(ModelCache, AModelThatDoesNotLoadFailsAsItWouldWithoutTheCache) {
  std::ofstream(model(), std::ios::trunc) << "not a model";
  std::string plain_error;
  try {
    Session(model(), OPTIONS);
  } catch (const korvel::runtime::Error& e) {
    plain_error = e.what();
  }
  ASSERT_FALSE(plain_error.empty());
  try {
    (void)open();
    FAIL() << "loaded";
  } catch (const korvel::runtime::Error& e) {
    EXPECT_EQ(e.what(), plain_error);
  }
  EXPECT_TRUE(entries(cache()).empty()) << "nothing half-built is left";
}

}  // namespace
