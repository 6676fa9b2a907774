/*
 * Checks that a file is written so that readers see the old or the new content whole, and that
 * temporary files don't pile up. Each test works in a scratch folder and compares the full set of
 * names left there, so a forgotten temporary file fails it. One test races several forked writers
 * against a reader, with a slowed write(2) to make them overlap. The others cover stale files,
 * links, FIFOs, long names and failures, both when the target is replaced and when it is updated
 * in place.
 */
#include "common/atomic_write.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "scratch.hpp"

// Writes made slow on demand, so that concurrent writers surely overlap: this
// definition of write(2) stands in for the C library's within the test, and
// hands on at most 4 KiB per call (a short write, as a pipe or a signal can
// cause) after a pause.
namespace {
// Set only in the forked writers, each of which has its own copy, so the parent's writes keep
// their normal speed.
bool slow_writes = false;
}  // namespace

// C linkage gives this the library function's name. It goes to the kernel by syscall, because
// calling write here would call itself. A caller must loop over short writes: if it offers all
// that is left each time, 512 KiB take 128 calls, 127 of them with a pause.
extern "C" ssize_t write(int fd, const void* data, size_t size) {
  if (slow_writes && size > 4096) {
    size = 4096;
    ::usleep(50);
  }
  return ::syscall(SYS_write, fd, data, size);
}

namespace korvel::common {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::write_file;

class AtomicWriteTest : public testing::Test {
 protected:
  std::set<std::string> names() const { return test::names_in(dir_); }

  test::ScratchDir scratch_{"atomic-write"};
  // Must stay below scratch_: members are initialized in the order of declaration, and this one
  // reads the other.
  const fs::path dir_ = scratch_.path();
};

TEST_F(AtomicWriteTest, WritersInSeveralProcessesAlwaysLeaveOneWholeFile) {
  // Slow writes keep each write busy long enough for the writers to overlap:
  // their temporary files, sweeps and renames interleave.
  const fs::path target = dir_ / "dawn.BirdNET.results.csv";
  // One letter repeated 512 KiB long, so a single foreign byte gives away a mix of two writers.
  const auto content = [](int writer) { return std::string(std::size_t{1} << 19, static_cast<char>('a' + writer)); };
  constexpr int WRITERS = 4;
  constexpr int ROUNDS = 40;
  // The writers start together: each waits until the parent closes the pipe.
  int start[2];
  ASSERT_EQ(::pipe(start), 0);
  std::vector<pid_t> children;
  for (int writer = 0; writer < WRITERS; ++writer) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(start[1]);
      // Set after the fork, so it changes this child alone. The child has closed its copy of the
      // write end by now; otherwise the read below would never see the end of the pipe.
      slow_writes = true;
      char byte = 0;
      while (::read(start[0], &byte, 1) < 0 && errno == EINTR) {
      }
      // The child leaves by _exit with or without an exception. Returning would carry it on into
      // the rest of the test and its teardown as a second process.
      try {
        for (int round = 0; round < ROUNDS; ++round) {
          write_file_atomically(target, content(writer), Existing::replaced, "dawn.BirdNET.results");
        }
      } catch (...) {
        ::_exit(1);
      }
      ::_exit(0);
    }
    children.push_back(child);
  }
  ::close(start[0]);
  ::close(start[1]);

  std::set<std::string> seen;
  int running = WRITERS;
  while (running > 0) {
    // The target is missing until the first writer has finished a round.
    if (fs::exists(target)) {
      const std::string now = read_file(target);
      // The size is compared first, so front() is never called on an empty string.
      const bool whole = now.size() == content(0).size() && now.find_first_not_of(now.front()) == std::string::npos;
      EXPECT_TRUE(whole) << "a reader saw a mix of writers or a cut-off file";
      if (!whole) break;
      seen.insert(now.substr(0, 1));
    }
    running = 0;
    for (const pid_t child : children) running += ::waitpid(child, nullptr, WNOHANG) == 0 ? 1 : 0;
  }
  for (const pid_t child : children) {
    int status = 0;
    if (::waitpid(child, &status, 0) == child) {
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "a writer failed";
    }
  }
  EXPECT_FALSE(seen.empty());
  EXPECT_EQ(names(), std::set<std::string>{"dawn.BirdNET.results.csv"});
}

TEST_F(AtomicWriteTest, StaleTemporaryFilesOfTheTargetGoAndLiveOnesStay) {
  // A writer is alive while it holds its file's lock; the pid in the name
  // and the file's age say nothing.
  const std::string dead = std::to_string(test::dead_pid());
  const std::string mine = std::to_string(::getpid());
  struct Case {
    std::string name;
    bool locked;
    bool stays;
    const char* what;
  };
  // A file goes only if its name has the target's form with a pid and nobody holds its lock. The
  // entry for an old file is found by its index below, so a new case must not be put before it.
  const std::vector<Case> cases = {
      {"a.csv." + dead + "-0123456789abcdef.tmp", false, false, "writer gone"},
      {"a.csv." + dead + ".tmp", false, false, "writer gone, name of earlier versions"},
      {"a.csv." + mine + "-00000000000000aa.tmp", true, true, "writer alive"},
      {"a.csv." + mine + "-00000000000000bb.tmp", false, false, "writer's pid taken by a later process (this one)"},
      {"a.csv." + mine + "-00000000000000ee.tmp", true, true, "writer alive, file old"},
      {"a.csv." + dead + "-00000000000000cc.tmp", true, true, "writer's pid unknown here but its lock is held"},
      {"b.csv." + dead + "-0123456789abcdef.tmp", false, true, "another target's"},
      {"a.csv.tmp", false, true, "not of the form"},
      {"a.csv." + dead + "-xyz.tmp", false, true, "not of the form"},
      {"a.csv.0-0123456789abcdef.tmp", false, true, "no pid"},
  };
  std::vector<int> holders;
  for (const auto& c : cases) {
    write_file(dir_ / c.name, "stale");
    if (!c.locked) continue;
    holders.push_back(::open((dir_ / c.name).c_str(), O_RDONLY | O_CLOEXEC));
    // An flock belongs to the open file, not to the process, so a lock taken here also stands
    // against another open of the file in this same process. That lets the test play the living
    // writer.
    ASSERT_EQ(::flock(holders.back(), LOCK_EX), 0);
  }
  const auto an_hour_ago = fs::file_time_type::clock::now() - std::chrono::hours(1);
  // Index 4 is the case "writer alive, file old". The time is set after the file is written, as
  // writing would renew it.
  fs::last_write_time(dir_ / cases[4].name, an_hour_ago);
  // A link that looks like a stale temporary file is never followed or removed.
  write_file(dir_ / "victim.txt", "victim");
  const std::string link = "a.csv." + dead + "-00000000000000dd.tmp";
  fs::create_symlink("victim.txt", dir_ / link);

  write_file_atomically(dir_ / "a.csv", "new");

  std::set<std::string> expected = {"a.csv", "victim.txt", link};
  for (const auto& c : cases) {
    if (c.stays) expected.insert(c.name);
  }
  EXPECT_EQ(names(), expected);
  EXPECT_EQ(read_file(dir_ / "a.csv"), "new");
  EXPECT_EQ(read_file(dir_ / "victim.txt"), "victim");
  // The locks are held until here, past the write and the checks.
  for (const int holder : holders) ::close(holder);
}

TEST_F(AtomicWriteTest, ReplacingTakesTheNameAndNeverWritesThroughALink) {
  write_file(dir_ / "victim.txt", "victim");
  fs::create_symlink("victim.txt", dir_ / "a.csv");
  // The link's name now belongs to a new regular file, and the file that the link pointed to stays
  // as it was.
  write_file_atomically(dir_ / "a.csv", "new");
  EXPECT_FALSE(fs::is_symlink(dir_ / "a.csv"));
  EXPECT_EQ(read_file(dir_ / "a.csv"), "new");
  EXPECT_EQ(read_file(dir_ / "victim.txt"), "victim");
}

TEST_F(AtomicWriteTest, UpdatingInPlaceKeepsLinksPermissionsAndSpecialFiles) {
  const fs::path real = dir_ / "real.txt";
  write_file(real, "old");
  fs::permissions(real, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  fs::create_symlink("real.txt", dir_ / "link.txt");

  write_file_atomically(dir_ / "link.txt", "new", Existing::updated_in_place);

  EXPECT_TRUE(fs::is_symlink(dir_ / "link.txt"));
  EXPECT_EQ(read_file(real), "new");
  EXPECT_EQ(fs::status(real).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);

  const fs::path fifo = dir_ / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Opened before the write, so that the writer finds a reader; O_NONBLOCK keeps this open from
  // waiting for a writer. The seven bytes fit in the pipe's buffer, so one process can write first
  // and read afterwards.
  const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  write_file_atomically(fifo, "through", Existing::updated_in_place);
  char buffer[16] = {};
  EXPECT_EQ(::read(reader, buffer, sizeof buffer), 7);
  ::close(reader);
  EXPECT_EQ(std::string(buffer), "through");
  EXPECT_TRUE(fs::is_fifo(fifo));
  EXPECT_EQ(names(), (std::set<std::string>{"fifo", "link.txt", "real.txt"}));
}

// 1 + 125 * 2 + 4 = 255 bytes, and 252 + 4 = 256. The leading x shifts the two-byte characters to
// odd offsets, so a cut after an even number of bytes splits one.
TEST_F(AtomicWriteTest, NamesAtTheFileSystemsLimit) {
  // 255 bytes fit, with a temporary name cut short (here inside a run of
  // two-byte characters); 256 don't, and the failure names the target.
  const std::string fits = std::string(1, 'x') + [] {
    std::string e;
    for (int i = 0; i < 125; ++i) e += "\u00E9";
    return e;
  }() + ".csv";
  ASSERT_EQ(fits.size(), 255u);
  write_file_atomically(dir_ / fits, "fits");
  EXPECT_EQ(read_file(dir_ / fits), "fits");

  const fs::path too_long = dir_ / (std::string(252, 'y') + ".csv");
  try {
    write_file_atomically(too_long, "no");
    ADD_FAILURE() << "a name over 255 bytes was written";
  } catch (const fs::filesystem_error& e) {
    EXPECT_EQ(e.code(), std::errc::filename_too_long);
    // The error carries the path the caller gave, not that of a temporary file.
    EXPECT_EQ(e.path1(), too_long);
  }
  EXPECT_EQ(names(), std::set<std::string>{fits});
}

// Both modes must fail in the same way. The last two checks show that the missing folder wasn't
// created and that nothing was left inside the folder used as a target.
TEST_F(AtomicWriteTest, FailuresLeaveTheTargetAndNoTemporaryFile) {
  fs::create_directory(dir_ / "folder.csv");
  write_file(dir_ / "file", "x");
  const std::pair<const char*, fs::path> cases[] = {
      {"missing folder", dir_ / "absent" / "a.csv"},
      {"folder is a file", dir_ / "file" / "a.csv"},
      {"target is a folder", dir_ / "folder.csv"},
  };
  for (const auto& [what, target] : cases) {
    for (const Existing existing : {Existing::replaced, Existing::updated_in_place}) {
      EXPECT_THROW(write_file_atomically(target, "new", existing), fs::filesystem_error) << what;
    }
  }
  EXPECT_EQ(names(), (std::set<std::string>{"file", "folder.csv"}));
  EXPECT_TRUE(fs::is_empty(dir_ / "folder.csv"));
}

}  // namespace
}  // namespace korvel::common
