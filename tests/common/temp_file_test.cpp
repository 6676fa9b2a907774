#include "common/temp_file.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "common/batch_publisher.hpp"
#include "common/stale_temporaries.hpp"
#include "scratch.hpp"

// A sweep made to come at the worst instant on demand: this definition of
// flock(2) stands in for the C library's within the test and, while
// `before_next_lock` is set, runs it once just before the next lock is taken,
// with the path of the descriptor being locked.
namespace {
std::function<void(const std::filesystem::path&)> before_next_lock;
}  // namespace

extern "C" int flock(int fd, int operation) {
  if (before_next_lock) {
    const auto step = std::exchange(before_next_lock, nullptr);
    step(std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd)));
  }
  return static_cast<int>(::syscall(SYS_flock, fd, operation));
}

// Folder syncs counted: this definition of fsync(2) stands in for the C
// library's within the test and notes each folder it syncs (files are synced
// from several threads at once by a BatchPublisher).
namespace {
std::mutex synced_mutex;
std::vector<std::filesystem::path> synced_folders;
}  // namespace

extern "C" int fsync(int fd) {
  struct stat st{};
  if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    const std::lock_guard lock(synced_mutex);
    synced_folders.push_back(std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd)));
  }
  return static_cast<int>(::syscall(SYS_fsync, fd));
}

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
    return prepare_replacement(dir_ / name, content, sweep_);
  }

  // The folders synced since the last call, sorted.
  static std::vector<fs::path> take_synced_folders() {
    const std::lock_guard lock(synced_mutex);
    std::vector<fs::path> folders = std::exchange(synced_folders, {});
    std::sort(folders.begin(), folders.end());
    return folders;
  }

  test::ScratchDir scratch_{"temp-file"};
  const fs::path dir_ = scratch_.path();
  StaleSweep sweep_;
  FolderSync synced_;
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
}

TEST_F(TempFileTest, MovedFromTempFileRemovedTheFileItHandedOver) {
  // Only the object that holds the file last removes it.
  std::optional<TempFile> moved;
  {
    TempFile first(dir_, {.stem = "a"}, {});
    moved.emplace(std::move(first));
  }
  ASSERT_TRUE(fs::exists(moved->path()));
  moved->publish(dir_ / "a", synced_);
  EXPECT_EQ(names(), std::set<std::string>{"a"});
}

// Holds an flock on `file` in a child process until the returned pipe end
// is closed; the child then ends.
struct LockHolder {
  pid_t child = -1;
  int release = -1;
  ~LockHolder() {
    ::close(release);
    ::waitpid(child, nullptr, 0);
  }
};

std::unique_ptr<LockHolder> hold_in_child(const fs::path& file) {
  int locked[2];
  int release[2];
  if (::pipe(locked) != 0 || ::pipe(release) != 0) return nullptr;
  auto holder = std::make_unique<LockHolder>();
  holder->child = ::fork();
  if (holder->child == 0) {
    ::close(release[1]);
    const int fd = ::open(file.c_str(), O_RDONLY);
    char byte = fd >= 0 && ::syscall(SYS_flock, fd, LOCK_EX) == 0 ? 'y' : 'n';
    (void)!::write(locked[1], &byte, 1);
    while (::read(release[0], &byte, 1) > 0) {
    }
    ::_exit(0);
  }
  ::close(locked[1]);
  ::close(release[0]);
  holder->release = release[1];
  char byte = 0;
  if (::read(locked[0], &byte, 1) != 1 || byte != 'y') return nullptr;
  ::close(locked[0]);
  return holder;
}

TEST_F(TempFileTest, ASweepRemovesExactlyTheTemporariesWhoseLockIsFree) {
  // The pid in a name says nothing: in a PID namespace per run, the killed
  // writer and the sweeping process are both pid 1, as a file of this
  // process's own pid that nobody holds stands for here.
  const TempFile live(dir_, {.stem = "a.csv"}, {});
  const std::string pid = std::to_string(::getpid());
  const std::string killed = "a.csv." + pid + "-00000000000000aa.tmp";
  const std::string held = "a.csv." + pid + "-00000000000000bb.tmp";
  write_file(dir_ / killed, "left by a killed run");
  write_file(dir_ / held, "another process is writing it");
  auto other_writer = hold_in_child(dir_ / held);
  ASSERT_NE(other_writer, nullptr);

  StaleSweep().sweep(dir_, "a.csv");
  EXPECT_EQ(names(), (std::set<std::string>{live.path().filename().native(), held}));

  // The other writer is killed: its file goes with the next sweep.
  other_writer.reset();
  sweep_all_stale_temporaries(dir_);
  EXPECT_EQ(names(), std::set<std::string>{live.path().filename().native()});
}

TEST_F(TempFileTest, AFileSweptBetweenItsCreationAndItsLockIsGivenUpForAFreshName) {
  // A sweep may list a writer's file in the instant before the writer locks
  // it: it then holds the lock itself, or has removed the file already.
  std::vector<int> sweeper_locks;
  const std::pair<const char*, std::function<void(const fs::path&)>> cases[] = {
      {"removed", [](const fs::path& created) { fs::remove(created); }},
      {"lock held by the sweep",
       [&sweeper_locks](const fs::path& created) {
         sweeper_locks.push_back(::open(created.c_str(), O_RDONLY | O_CLOEXEC));
         ::syscall(SYS_flock, sweeper_locks.back(), LOCK_EX);
       }},
  };
  for (const auto& [what, sweep] : cases) {
    SCOPED_TRACE(what);
    fs::path first;
    before_next_lock = [&first, &sweep = sweep](const fs::path& created) {
      first = created;
      sweep(created);
    };
    TempFile temp(dir_, {.stem = "r.csv"}, {});
    EXPECT_FALSE(first.empty());
    EXPECT_NE(temp.path(), first);
    temp.write(what);
    temp.publish(dir_ / "r.csv", synced_);
    EXPECT_EQ(read_file(dir_ / "r.csv"), what);
    EXPECT_EQ(names(), std::set<std::string>{"r.csv"});
  }
  for (const int fd : sweeper_locks) ::close(fd);
}

TEST_F(TempFileTest, ASweepGoesByItsOwnListingOfTheFolder) {
  // A job lists a folder once; a temporary file a killed writer left after
  // that listing is the next job's to remove, not never anyone's.
  StaleSweep early;
  early.sweep(dir_, "a.csv");
  const std::string killed = "a.csv." + std::to_string(::getpid()) + "-00000000000000aa.tmp";
  write_file(dir_ / killed, "left by a killed run");
  early.sweep(dir_, "a.csv");
  EXPECT_EQ(names(), std::set<std::string>{killed}) << "listed before the file came";
  StaleSweep().sweep(dir_, "a.csv");
  EXPECT_TRUE(names().empty());
}

TEST_F(TempFileTest, AFolderSyncSyncsEachFolderItRecordedOnce) {
  fs::create_directory(dir_ / "a");
  fs::create_directory(dir_ / "b");
  take_synced_folders();
  {
    FolderSync job;
    FolderSync other;
    for (const char* name : {"a/1.csv", "a/2.csv", "b/1.csv"}) written(name, name).publish(dir_ / name, job);
    written("3.csv", "3").publish(dir_ / "3.csv", other);
    EXPECT_TRUE(take_synced_folders().empty()) << "nothing is synced before its owner says so";

    job.sync();
    EXPECT_EQ(take_synced_folders(), (std::vector<fs::path>{fs::canonical(dir_ / "a"), fs::canonical(dir_ / "b")}));
    job.sync();
    EXPECT_TRUE(take_synced_folders().empty()) << "a folder synced is forgotten";
  }
  EXPECT_EQ(take_synced_folders(), std::vector<fs::path>{fs::canonical(dir_)}) << "the other goes with its folder";
}

TEST_F(TempFileTest, BatchesReachTheirNamesInOrderWithTheirStepsBetween) {
  std::vector<std::string> events;  // touched on the publisher's thread only, read after wait()
  {
    BatchPublisher publisher(10s, synced_);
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

TEST_F(TempFileTest, APublisherHoldsNoMoreFilesThanItMayAndPublishesEarlyWhenFull) {
  // Each file waiting for its batch keeps descriptors open: a publisher
  // that may hold 3 sends the batch off at the third, within a window far
  // longer than the test, and the fourth waits for room.
  const auto waiting = [this] {
    const auto all = names();
    return std::count_if(all.begin(), all.end(), [](const std::string& name) { return name.ends_with(".tmp"); });
  };
  const auto start = std::chrono::steady_clock::now();
  std::atomic<std::size_t> published = 0;
  {
    BatchPublisher publisher(10min, synced_, 3);
    for (int i = 0; i < 10; ++i) {
      const std::string name = "r" + std::to_string(i) + ".csv";
      publisher.publish(written(name, name), dir_ / name, [&published](const fs::filesystem_error* failure) {
        EXPECT_EQ(failure, nullptr);
        ++published;
      });
      EXPECT_LE(waiting(), 3) << "after " << name;
    }
    EXPECT_GE(published.load(), 9u) << "every full batch went at once";
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1min);
  EXPECT_EQ(published.load(), 10u);
  EXPECT_EQ(names().size(), 10u);
}

TEST(FilesWithinDescriptorShare, IsAQuarterOfTheOpenFileLimitInForceAtTwoDescriptorsAFile) {
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  for (const rlim_t soft : {rlim_t{256}, rlim_t{1024}, rlim_t{7}}) {
    if (soft > saved.rlim_max) continue;
    rlimit lowered = saved;
    lowered.rlim_cur = soft;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
    EXPECT_EQ(files_within_descriptor_share(), std::max<std::size_t>(1, soft / 8)) << soft;
  }
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
}

TEST_F(TempFileTest, AFileThatCantTakeItsNameIsReportedAndRemoved) {
  std::vector<std::string> events;
  BatchPublisher publisher(0ms, synced_);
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

namespace korvel::common {
namespace {

namespace fs = std::filesystem;

TEST(TempFolder, IsPrivateAndGoesWithWhatItHoldsUnlessReleased) {
  const test::ScratchDir scratch("temp-folder");
  fs::path kept;
  {
    const TempFolder dropped(scratch.path(), ".entry.");
    EXPECT_EQ(dropped.path().parent_path(), scratch.path());
    EXPECT_TRUE(dropped.path().filename().native().starts_with(".entry."));
    EXPECT_EQ(fs::status(dropped.path()).permissions(), fs::perms::owner_all);
    fs::create_directories(dropped.path() / "sub");
    test::write_file(dropped.path() / "sub" / "weights.bin", "x");

    TempFolder released(scratch.path(), ".entry.");
    EXPECT_NE(released.path(), dropped.path());
    kept = scratch.path() / "entry";
    fs::rename(released.path(), kept);
    released.release();
  }
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(scratch.path())) left.push_back(e.path().filename());
  EXPECT_EQ(left, std::vector<std::string>{"entry"});

  try {
    const TempFolder nowhere(scratch.path() / "absent", ".entry.");
    ADD_FAILURE() << "made a folder in a folder that isn't there";
  } catch (const fs::filesystem_error& e) {
    EXPECT_EQ(e.path1(), scratch.path() / "absent");
    EXPECT_EQ(e.code().value(), ENOENT);
  }
}

}  // namespace
}  // namespace korvel::common
