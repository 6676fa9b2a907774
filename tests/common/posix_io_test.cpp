#include "common/posix_io.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "common/file_descriptor.hpp"
#include "scratch.hpp"

// Signals and short transfers on demand: these definitions of read(2),
// write(2) and pread(2) stand in for the C library's within the test and,
// while `interrupted` is set, fail every other call with EINTR and move at
// most 3 bytes per call.
namespace {
bool interrupted = false;
int calls = 0;

// The call, or EINTR in its place every other time, moving at most 3 bytes.
template <typename Call>
ssize_t interposed(size_t size, Call call) {
  if (interrupted && ++calls % 2 == 1) {
    errno = EINTR;
    return -1;
  }
  return call(interrupted ? std::min<size_t>(size, 3) : size);
}
}  // namespace

extern "C" ssize_t read(int fd, void* buffer, size_t size) {
  return interposed(size, [&](size_t n) { return ::syscall(SYS_read, fd, buffer, n); });
}

extern "C" ssize_t write(int fd, const void* data, size_t size) {
  return interposed(size, [&](size_t n) { return ::syscall(SYS_write, fd, data, n); });
}

extern "C" ssize_t pread(int fd, void* buffer, size_t size, off_t offset) {
  return interposed(size, [&](size_t n) { return ::syscall(SYS_pread64, fd, buffer, n, offset); });
}

namespace korvel::common {
namespace {

TEST(PosixIo, InterruptedAndShortCallsAreMadeAgainUntilAllIsMoved) {
  const test::ScratchDir dir("posix-io");
  const std::string path = (dir / "file").native();
  const std::string text = "a file of some thirty bytes.\n";
  interrupted = true;
  {
    const FileDescriptor out(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    EXPECT_EQ(write_all(out.get(), text), 0);
  }
  const FileDescriptor in(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  std::string bytes;
  EXPECT_EQ(read_all(in.get(), bytes), 0);
  EXPECT_EQ(bytes, text);

  char buffer[64] = {};
  EXPECT_EQ(pread_all(in.get(), buffer, 8, 2), 8);
  EXPECT_EQ(std::string(buffer, 8), text.substr(2, 8));
  // Fewer only where the file ends.
  EXPECT_EQ(pread_all(in.get(), buffer, sizeof buffer, 20), static_cast<ssize_t>(text.size() - 20));
  interrupted = false;
  EXPECT_GT(calls, 20) << "the stand-ins were not called";

  std::string limited;
  ASSERT_EQ(::lseek(in.get(), 0, SEEK_SET), 0);
  EXPECT_EQ(read_all(in.get(), limited, text.size()), 0) << "exactly the limit is no more than it";
  ASSERT_EQ(::lseek(in.get(), 0, SEEK_SET), 0);
  limited.clear();
  EXPECT_EQ(read_all(in.get(), limited, text.size() - 1), EFBIG);

  EXPECT_EQ(write_all(-1, "x"), EBADF);
  std::string none;
  EXPECT_EQ(read_all(-1, none), EBADF);
  EXPECT_EQ(pread_all(-1, buffer, 1, 0), -1);
}

}  // namespace
}  // namespace korvel::common
