// A preloaded probe of how files reach their names: every fsync, fdatasync
// and rename of the process is appended to the file that KORVEL_SYNC_LOG
// names, one line per call, as
//   sync <dev>:<ino> <file|folder>
//   rename <dev>:<ino> <new path>
// (the device and inode of what was synced or renamed), so that a test can
// check that each renamed file was synced before its rename and each folder
// renamed into was synced after. Calls go on to the C library unchanged,
// except with KORVEL_SYNC_SKIP=1: then fsync and fdatasync return at once
// without syncing, the rival of bench/run_fsync_bench.py that shows what
// the syncs cost.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

static void note(const char* line, size_t size) {
  const char* log = getenv("KORVEL_SYNC_LOG");
  if (log == NULL) return;
  // One write of a whole line to a file opened for appending: lines of
  // several threads or processes never mix.
  const int fd = open(log, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return;
  const ssize_t ignored = write(fd, line, size);
  (void)ignored;
  close(fd);
}

static void note_sync(int fd) {
  struct stat info;
  if (fstat(fd, &info) != 0) return;
  char line[128];
  const int n = snprintf(line, sizeof line, "sync %llu:%llu %s\n", (unsigned long long)info.st_dev,
                         (unsigned long long)info.st_ino, S_ISDIR(info.st_mode) ? "folder" : "file");
  if (n > 0 && (size_t)n < sizeof line) note(line, (size_t)n);
}

static int skipped(void) {
  const char* skip = getenv("KORVEL_SYNC_SKIP");
  return skip != NULL && strcmp(skip, "1") == 0;
}

int fsync(int fd) {
  static int (*real)(int) = NULL;
  if (real == NULL) real = (int (*)(int))dlsym(RTLD_NEXT, "fsync");
  const int rc = skipped() ? 0 : real(fd);
  if (rc == 0) note_sync(fd);
  return rc;
}

int fdatasync(int fd) {
  static int (*real)(int) = NULL;
  if (real == NULL) real = (int (*)(int))dlsym(RTLD_NEXT, "fdatasync");
  const int rc = skipped() ? 0 : real(fd);
  if (rc == 0) note_sync(fd);
  return rc;
}

static void note_rename(const struct stat* info, int rc, int dir, const char* to) {
  if (rc != 0) return;
  char folder[4096] = "";
  if (to[0] != '/') {
    // The test wants whole paths: a relative one is taken from the folder
    // it was given relative to.
    char proc[64];
    if (dir == AT_FDCWD) {
      if (getcwd(folder, sizeof folder - 1) == NULL) return;
    } else {
      snprintf(proc, sizeof proc, "/proc/self/fd/%d", dir);
      const ssize_t n = readlink(proc, folder, sizeof folder - 1);
      if (n < 0) return;
      folder[n] = '\0';
    }
    strcat(folder, "/");
  }
  char line[8400];
  const int n = snprintf(line, sizeof line, "rename %llu:%llu %s%s\n", (unsigned long long)info->st_dev,
                         (unsigned long long)info->st_ino, folder, to);
  if (n > 0 && (size_t)n < sizeof line) note(line, (size_t)n);
}

int rename(const char* from, const char* to) {
  static int (*real)(const char*, const char*) = NULL;
  if (real == NULL) real = (int (*)(const char*, const char*))dlsym(RTLD_NEXT, "rename");
  struct stat info;
  const int known = lstat(from, &info) == 0;
  const int rc = real(from, to);
  if (known) note_rename(&info, rc, AT_FDCWD, to);
  return rc;
}

int renameat(int from_dir, const char* from, int to_dir, const char* to) {
  static int (*real)(int, const char*, int, const char*) = NULL;
  if (real == NULL) real = (int (*)(int, const char*, int, const char*))dlsym(RTLD_NEXT, "renameat");
  struct stat info;
  const int known = fstatat(from_dir, from, &info, AT_SYMLINK_NOFOLLOW) == 0;
  const int rc = real(from_dir, from, to_dir, to);
  if (known) note_rename(&info, rc, to_dir, to);
  return rc;
}
