// Downloads against a server on 127.0.0.1: a good file, files that arrive
// cut short, corrupted, too long or not at all, retries, two downloaders at
// once and a lock left by a killed process.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/file_lock.hpp"
#include "download_server.hpp"
#include "emulation.hpp"
#include "model_library/files/download.hpp"

namespace korvel::model {
namespace {

namespace fs = std::filesystem;

// Started again as a child by the multi-process test, with this variable set
// to the lines "url", "size", "sha256", "target": such a process downloads
// before any test runs and exits, 0 when the file is in place.
constexpr const char* CHILD_JOB = "KORVEL_DOWNLOAD_CHILD";
// The initializer runs before main, so a child never reaches the test runner. The lambda returns
// only when the variable is unset. A child leaves through _Exit on success and on a caught failure
// alike, which skips static destructors in a program whose other statics may not be built yet.
const bool IS_CHILD = [] {
  const char* job = std::getenv(CHILD_JOB);
  if (job == nullptr) return false;
  std::istringstream in(job);
  RemoteFile file;
  std::string size, target;
  // These four reads must keep the order in which SeveralProcessesAtOnceFetchOnce joins the lines.
  // The size is read as a whole line too: "in >> number" would leave its newline behind, and the
  // digest would then come out empty.
  std::getline(in, file.url);
  std::getline(in, size);
  std::getline(in, file.sha256);
  std::getline(in, target);
  file.size = std::stoull(size);
  DownloadOptions options;
  // With one attempt a failed transfer shows up as exit status 1 instead of being hidden by a
  // second try.
  options.attempts = 1;
  options.progress = [](const DownloadProgress&) {};
  options.messages = [](MessageKind, std::string_view) {};
  try {
    ensure_file(file, target, "shared model", options);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    std::_Exit(1);
  }
  std::_Exit(0);
}();

using korvel::test::LoopbackServer;
using korvel::test::ServedFile;
using namespace std::chrono_literals;

std::string read_all(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Makes the parent folder first, so a test can plant files under "models" before any download has
// created it. An existing file is replaced, not appended to.
void write_all(const fs::path& file, const std::string& text) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << text;
}

// The ".part" files in `folder`: a download's scratch files.
std::vector<fs::path> parts_in(const fs::path& folder) {
  std::vector<fs::path> found;
  // With the error_code overloads a folder that doesn't exist gives an empty result instead of an
  // exception, so the check also works after a download that failed early.
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    // extension() is only the last suffix, so "model.onnx.part" and
    // "model.onnx.5f3a9c0e12b47d68.part" both count.
    if (it->path().extension() == ".part") found.push_back(it->path());
  }
  return found;
}

// The same seed gives the same bytes on every run, so a failure can be repeated. The bytes cover
// the whole 0 to 255 range, including zeros and newlines, which a text-mode copy could damage.
std::string random_bytes(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng() & 0xFF);
  return s;
}

class DownloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name together keep test programs running side by side out of each
    // other's folders.
    root_ = fs::temp_directory_path() / ("korvel-download-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_);
    // Several tests depend on this size: 300000 bytes is the "0.3 MB" of the progress lines and
    // the "(300000 bytes)" of the failure message.
    body_ = random_bytes(300'000, 7);
    // One attempt by default, so a fault reaches the test directly; tests about retries raise it.
    // The stall timeout of 1 s is the one quoted in "no data for 1 s", and it has to stay above
    // the server delays of 300 and 400 ms used below.
    options_.attempts = 1;
    options_.retry_wait = 0ms;
    options_.stall_timeout = 1s;
    options_.connect_timeout = 5s;
    // Both callbacks take the mutex because TwoDownloadersAtOnceFetchOnce shares options_ between
    // two threads. Only the latest report is kept, and tests read just "done" and "finished" from
    // it; the other two fields are blanked here, so don't rely on them.
    options_.progress = [this](const DownloadProgress& p) {
      std::lock_guard lock(mutex_);
      last_progress_ = p;
      last_progress_.description = {};
      last_progress_.url = {};
    };
    // Sorts by kind: notes, such as a retry or a wait for the lock, go to notices_, and everything
    // else counts as progress. emplace_back copies the text, so the stored lines outlive the call.
    options_.messages = [this](MessageKind kind, std::string_view line) {
      std::lock_guard lock(mutex_);
      (kind == MessageKind::note ? notices_ : progress_lines_).emplace_back(line);
    };
  }
  void TearDown() override { fs::remove_all(root_); }

  // Describes body_ whatever the server has been told to send for that path. This is how the fault
  // tests work: the record stays right while the served bytes go wrong. The digest comes from
  // sha256_of_file itself, which KnownVectors checks separately.
  RemoteFile record(const std::string& path) {
    write_all(root_ / "expected.bin", body_);
    return {server_.url(path), body_.size(), sha256_of_file(root_ / "expected.bin")};
  }

  fs::path target() const { return root_ / "models" / "model.onnx"; }
  fs::path lock_file() const { return lock_file_for(target()); }

  LoopbackServer server_;
  fs::path root_;
  std::string body_;
  DownloadOptions options_;
  std::mutex mutex_;
  DownloadProgress last_progress_;
  std::vector<std::string> notices_;
  std::vector<std::string> progress_lines_;
};

// The digests are fixed text, not computed here. record() uses the same function for its expected
// values, so an error in it would cancel out in the download tests and only show up in this one.
TEST(Sha256, KnownVectors) {
  const fs::path file = fs::temp_directory_path() / ("korvel-sha-" + std::to_string(::getpid()));
  for (const auto& [text, digest] : std::vector<std::pair<std::string, std::string>>{
           {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
           {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"}}) {
    std::ofstream(file, std::ios::binary) << text;
    EXPECT_EQ(sha256_of_file(file), digest) << text;
  }
  fs::remove(file);
}

TEST_F(DownloadTest, GoodFileArrivesWholeOverAStalePartFile) {
  server_.serve("/model.onnx", {.body = body_});
  // += appends to the file name, giving "models/model.onnx.part"; /= would name an entry below
  // model.onnx instead.
  write_all(fs::path(target()) += ".part", "left by a killed process");
  ensure_file(record("/model.onnx"), target(), "geo model", options_);

  EXPECT_EQ(read_all(target()), body_);
  EXPECT_TRUE(parts_in(target().parent_path()).empty());
  EXPECT_TRUE(last_progress_.finished);
  EXPECT_EQ(last_progress_.done, body_.size());
  // Present now: asked again, it is not fetched again.
  ensure_file(record("/model.onnx"), target(), "geo model", options_);
  EXPECT_EQ(server_.requests("/model.onnx"), 1);
}

// The library once wrote these lines to standard error itself; now they go to
// the caller's sink, and without one nowhere.
TEST_F(DownloadTest, ProgressLinesGoToTheSinkAndNothingIsPrinted) {
  server_.serve("/model.onnx", {.body = body_});
  // Without a progress callback the reports are expected as ready-made text in the messages sink,
  // which is what the checks below read.
  options_.progress = {};
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  ensure_file(record("/model.onnx"), target(), "geo model", options_);
  // The second call has to download again; with the file in place it would have nothing to report
  // and prove nothing.
  fs::remove(target());
  DownloadOptions silent;
  silent.attempts = 1;
  ensure_file(record("/model.onnx"), target(), "geo model", silent);
  // Fetching the captured text also ends the capture, so this comes before the checks, whose own
  // failure output would otherwise be swallowed.
  const std::string printed = ::testing::internal::GetCapturedStdout() + ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(printed, "");
  EXPECT_EQ(read_all(target()), body_);

  // Two lines are the least that front() and back() can tell apart. The loop then covers only what
  // lies between them: with 5 lines it looks at 1 to 3, with 2 lines at none.
  ASSERT_GE(progress_lines_.size(), 2u);
  EXPECT_EQ(progress_lines_.front(), "Downloading geo model (0.3 MB) from " + server_.url("/model.onnx"));
  EXPECT_EQ(progress_lines_.back(), "Downloaded geo model");
  int last_percent = 0;
  for (std::size_t i = 1; i + 1 < progress_lines_.size(); ++i) {
    const std::string& line = progress_lines_[i];
    int percent = 0;
    ASSERT_EQ(std::sscanf(line.c_str(), "  geo model: %d%% of 0.3 MB", &percent), 1) << line;
    // sscanf returns 1 as soon as the number is read, even if the text after it differs, so the
    // line is rebuilt and compared whole.
    EXPECT_EQ(line, "  geo model: " + std::to_string(percent) + "% of 0.3 MB");
    // Steps may be skipped but not repeated: 10, 40, 90 passes, while 20, 20 fails. A 0 fails as
    // well, because last_percent starts at 0.
    EXPECT_TRUE(percent > last_percent && percent < 100 && percent % 10 == 0) << line;
    last_percent = percent;
  }
  EXPECT_TRUE(notices_.empty());
}

// attempts is what the caller allows, requests what the server should see. The two differ where
// trying again is pointless: a wrong digest or a 403 is asked for once although 3 attempts are
// allowed, while a 503 uses both of its 2.
struct Fault {
  std::string name;
  ServedFile served;
  int attempts;
  std::string reason;  // part of the failure line
  int requests;
};

TEST_F(DownloadTest, FaultyTransfersFailWithOneLineAndLeaveNothing) {
  std::string corrupted = body_;
  // XOR with a nonzero value is certain to change the byte, and the length stays the same, so only
  // the digest can tell this file from the good one.
  corrupted[1234] = static_cast<char>(corrupted[1234] ^ 0x5A);
  const std::vector<Fault> faults = {
      {"cut short", {.body = body_, .send_bytes = 1000}, 1, "", 1},
      {"corrupted", {.body = corrupted}, 3, "SHA-256", 1},
      {"too long", {.body = body_, .extra = "trailing bytes"}, 1, "more than the expected", 1},
      {"stalled", {.body = body_, .stall = true}, 1, "no data for 1 s", 1},
      {"refused", {.body = body_, .status = 403}, 3, "HTTP status 403", 1},
      {"server error", {.body = body_, .status = 503}, 2, "HTTP status 503", 2},
  };
  for (const Fault& fault : faults) {
    SCOPED_TRACE(fault.name);
    // The row's index, taken from its address, gives "/0.onnx" to "/5.onnx", so each fault has its
    // own request count. The loop variable must stay a reference; the address of a copy would give
    // a meaningless index.
    const std::string path = "/" + std::to_string(&fault - faults.data()) + ".onnx";
    server_.serve(path, fault.served);
    options_.attempts = fault.attempts;
    try {
      ensure_file(record(path), target(), "acoustic model v3.0", options_);
      ADD_FAILURE() << "no failure";
    } catch (const DownloadError& e) {
      const std::string line = e.what();
      EXPECT_EQ(line.find('\n'), std::string::npos) << line;
      EXPECT_NE(line.find("acoustic model v3.0"), std::string::npos) << line;
      EXPECT_NE(line.find(server_.url(path)), std::string::npos) << line;
      EXPECT_NE(line.find(target().string()), std::string::npos) << line;
      EXPECT_NE(line.find(fault.reason), std::string::npos) << line;
    }
    // All rows share one target, so a file left by one fault would also spoil the rows after it.
    EXPECT_FALSE(fs::exists(target()));
    EXPECT_TRUE(parts_in(target().parent_path()).empty());
    EXPECT_EQ(server_.requests(path), fault.requests);
  }
}

TEST_F(DownloadTest, TransferCutShortIsTriedAgain) {
  server_.serve("/model.onnx", {.body = body_, .failures_first = 1});
  options_.attempts = 2;
  ensure_file(record("/model.onnx"), target(), "geo model", options_);
  EXPECT_EQ(read_all(target()), body_);
  EXPECT_EQ(server_.requests("/model.onnx"), 2);
  ASSERT_EQ(notices_.size(), 1u);
  EXPECT_NE(notices_[0].find("trying again"), std::string::npos) << notices_[0];
}

TEST_F(DownloadTest, TwoDownloadersAtOnceFetchOnce) {
  // The delay keeps the first transfer running while the second thread starts, so the two really
  // overlap.
  server_.serve("/model.onnx", {.body = body_, .delay = 400ms});
  const RemoteFile file = record("/model.onnx");
  auto first = std::async(std::launch::async, [&] { ensure_file(file, target(), "geo", options_); });
  auto second = std::async(std::launch::async, [&] { ensure_file(file, target(), "geo", options_); });
  // get() rethrows what the thread threw, so a failed download fails the test here.
  first.get();
  second.get();
  EXPECT_EQ(read_all(target()), body_);
  EXPECT_EQ(server_.requests("/model.onnx"), 1);
}

// Array tasks of a cluster job starting together on one shared cache.
TEST_F(DownloadTest, SeveralProcessesAtOnceFetchOnce) {
  if (test::under_user_mode_emulation()) GTEST_SKIP() << "the copies of this test program can't run under qemu-user";
  server_.serve("/model.onnx", {.body = body_, .delay = 300ms});
  const RemoteFile file = record("/model.onnx");
  const std::string job = std::string(CHILD_JOB) + "=" + file.url + "\n" + std::to_string(file.size) + "\n" +
                          file.sha256 + "\n" + target().string();
  std::vector<char*> env;
  // Only pointers are copied: the strings still belong to this process's environment, and job must
  // live until the last spawn. The list has to end with a null pointer.
  for (char** e = environ; *e != nullptr; ++e) env.push_back(*e);
  env.push_back(const_cast<char*>(job.c_str()));
  env.push_back(nullptr);
  // On Linux this link leads to the running program itself, whatever the working folder or the
  // name it was started under.
  char program[] = "/proc/self/exe";
  char* argv[] = {program, nullptr};
  std::vector<pid_t> children(4);
  // All four are started before the first is waited for; waiting inside this loop would run them
  // one after another.
  for (pid_t& child : children) ASSERT_EQ(::posix_spawn(&child, program, nullptr, nullptr, argv, env.data()), 0);
  for (const pid_t child : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  }
  EXPECT_EQ(server_.requests("/model.onnx"), 1);
  EXPECT_EQ(read_all(target()), body_);
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(target().parent_path())) left.push_back(entry.path().filename());
  std::sort(left.begin(), left.end());
  // The exact listing shows that no ".part" file remains and that the lock file stays. Directory
  // order is unspecified, hence the sort, which puts the leading dot first.
  EXPECT_EQ(left, (std::vector<std::string>{".model.onnx.lock", "model.onnx"}));
}

// Without a name server every file fails the same way: one attempt, no
// waiting between retries, and one message naming every missing file.
TEST_F(DownloadTest, UnresolvableHostFailsAtOnceNamingEveryMissingFile) {
  server_.serve("/other.onnx", {.body = body_});
  options_.attempts = 3;
  options_.retry_wait = 5000ms;
  RemoteFile offline = record("/model.onnx");
  // The top-level name "invalid" is reserved and never resolves, so this fails the same way on
  // machines with a working network.
  offline.url = "http://korvel-test.invalid/model.onnx";
  RemoteFile offline_too = offline;
  offline_too.url = "http://korvel-test.invalid/labels.csv";
  offline_too.size = 1234;
  const std::vector<WantedFile> files = {
      {offline, root_ / "a" / "model.onnx", "acoustic model v3.0"},
      {record("/other.onnx"), root_ / "b" / "other.onnx", "geo model v3.0"},
      {offline_too, root_ / "c" / "labels.csv", "acoustic model v3.0 labels"},
  };
  try {
    ensure_files(files, options_);
    FAIL() << "no failure";
  } catch (const DownloadError& e) {
    const std::string text = e.what();
    EXPECT_EQ(text.find('\n'), std::string::npos) << text;
    // Two of three: the file between them comes from the loopback server and must still arrive.
    // The second file on the unresolvable host is reported as "not tried".
    EXPECT_NE(text.find("Could not download 2 model files"), std::string::npos) << text;
    EXPECT_NE(text.find("acoustic model v3.0 from http://korvel-test.invalid/model.onnx: Could not resolve host"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("expected at " + (root_ / "a" / "model.onnx").string() + " (300000 bytes)"), std::string::npos)
        << text;
    EXPECT_NE(text.find("acoustic model v3.0 labels from http://korvel-test.invalid/labels.csv: not tried"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find((root_ / "c" / "labels.csv").string() + " (1234 bytes)"), std::string::npos) << text;
    EXPECT_EQ(text.find("geo model"), std::string::npos) << "the reachable file arrived: " << text;
  }
  // front() is evaluated only when the check fails, and then the vector isn't empty.
  EXPECT_TRUE(notices_.empty()) << "tried again: " << notices_.front();
  EXPECT_EQ(read_all(root_ / "b" / "other.onnx"), body_);
  EXPECT_TRUE(parts_in(root_ / "a").empty());
}

TEST_F(DownloadTest, StalePartGoesOnceItsTargetExistsUnlessADownloadIsRunning) {
  const RemoteFile file = record("/model.onnx");
  const fs::path part = fs::path(target()) += ".5f3a9c0e12b47d68.part";
  write_all(target(), body_);  // finished by another program meanwhile
  write_all(part, "left by a cancelled download");
  {
    // A download in progress holds the lock: its ".part" stays.
    const auto running = common::FileLock::try_lock(lock_file());
    ASSERT_TRUE(running.has_value());
    // This thread holds the lock itself, so the call must return without waiting for it. The lock
    // is released at the end of the block, and the same call below then clears the file away.
    ensure_file(file, target(), "geo", options_);
    EXPECT_TRUE(fs::exists(part));
  }
  ensure_file(file, target(), "geo", options_);
  EXPECT_FALSE(fs::exists(part));
  EXPECT_EQ(server_.requests("/model.onnx"), 0);
}

TEST_F(DownloadTest, LinkPlantedAsThePartFileIsNotWrittenThrough) {
  server_.serve("/model.onnx", {.body = body_});
  write_all(root_ / "victim.txt", "keep me");
  fs::create_directories(target().parent_path());
  // Opening this name for writing would follow the link and overwrite victim.txt, and renaming it
  // into place would turn the target into a link. The checks below cover both.
  fs::create_symlink(root_ / "victim.txt", fs::path(target()) += ".part");
  ensure_file(record("/model.onnx"), target(), "geo", options_);
  EXPECT_EQ(read_all(root_ / "victim.txt"), "keep me");
  EXPECT_EQ(read_all(target()), body_);
  EXPECT_FALSE(fs::is_symlink(target()));
  EXPECT_TRUE(parts_in(target().parent_path()).empty());
}

TEST_F(DownloadTest, LockOfAKilledProcessDoesNotStallTheNext) {
  server_.serve("/model.onnx", {.body = body_});
  const RemoteFile file = record("/model.onnx");
  // O_CREAT makes only the file, so the child needs the folder to be there already.
  fs::create_directories(lock_file().parent_path());
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Only async-signal-safe calls here: the parent has threads.
    const int fd = ::open(lock_file().c_str(), O_RDWR | O_CREAT, 0666);
    if (fd < 0 || ::flock(fd, LOCK_EX) != 0) ::_exit(1);  // closes the pipe: the parent's read fails
    (void)!::write(ready[1], "x", 1);
    for (;;) ::pause();
  }
  char byte = 0;
  // Blocks until the child reports that it has the lock; otherwise the waiter could get there
  // first and never have to wait.
  ASSERT_EQ(::read(ready[0], &byte, 1), 1) << "the child could not take the lock";

  auto waiter = std::async(std::launch::async, [&] { ensure_file(file, target(), "geo", options_); });
  // A timeout is the wanted outcome: the download is still held up after 500 ms. Only then is the
  // child killed, and the kernel drops its flock as the process ends.
  EXPECT_EQ(waiter.wait_for(500ms), std::future_status::timeout) << "did not wait for the lock";
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  ASSERT_EQ(waiter.wait_for(10s), std::future_status::ready) << "still waiting after the holder was killed";
  waiter.get();
  EXPECT_EQ(read_all(target()), body_);
  ASSERT_FALSE(notices_.empty());
  EXPECT_NE(notices_[0].find("Waiting for another process"), std::string::npos) << notices_[0];
  ::close(ready[0]);
  ::close(ready[1]);
}

TEST_F(DownloadTest, OlderCopyIsAdoptedOnlyWhenItsDigestMatches) {
  server_.serve("/model.onnx", {.body = body_});
  const RemoteFile file = record("/model.onnx");
  const fs::path legacy = root_ / "models" / "model-old-name.onnx";

  // Equal size means a size check alone would accept this file; only the digest shows that it is a
  // different one.
  write_all(legacy, random_bytes(body_.size(), 99));  // same size, other bytes
  ensure_file(file, target(), "geo", options_, legacy);
  EXPECT_EQ(server_.requests("/model.onnx"), 1);
  EXPECT_TRUE(fs::exists(legacy)) << "another program's file was taken";

  fs::remove(target());
  write_all(legacy, body_);
  ensure_file(file, target(), "geo", options_, legacy);
  // Still 1, the request from the first half: the matching copy was used without a download, and
  // it is gone from its old place afterwards.
  EXPECT_EQ(server_.requests("/model.onnx"), 1);
  EXPECT_EQ(read_all(target()), body_);
  EXPECT_FALSE(fs::exists(legacy));
}

TEST_F(DownloadTest, BareFileNamesLandInTheWorkingFolder) {
  server_.serve("/model.onnx", {.body = body_});
  const RemoteFile file = record("/model.onnx");
  const fs::path before = fs::current_path();
  // A bare name has an empty parent path, the case under test. The working folder belongs to the
  // whole process, and EXPECT_NO_THROW catches a failure, so the old folder is restored either way
  // before root_ is deleted.
  fs::current_path(root_);
  EXPECT_NO_THROW(ensure_file(file, "model.onnx", "geo", options_));
  fs::current_path(before);
  EXPECT_EQ(read_all(root_ / "model.onnx"), body_);
}

TEST_F(DownloadTest, FolderThatCannotBeMadeFailsWithOneLine) {
  // A regular file where the folder should be blocks its creation even for root, whom missing
  // permissions wouldn't stop. The request count of 0 shows that the failure comes before the
  // server is contacted.
  write_all(root_ / "file", "not a folder");
  try {
    ensure_file(record("/model.onnx"), root_ / "file" / "model.onnx", "geo", options_);
    FAIL() << "no failure";
  } catch (const DownloadError& e) {
    EXPECT_NE(std::string(e.what()).find((root_ / "file").string()), std::string::npos) << e.what();
  }
  EXPECT_EQ(server_.requests("/model.onnx"), 0);
}

}  // namespace
}  // namespace korvel::model
