// A preloaded probe that makes the system calls around the optimised model
// copy fail on demand, for the tests of what bn3 does when they do:
//   KORVEL_FAULT_FSYNC_UNDER=DIR   fsync and fdatasync of anything under DIR
//                                  fail with EIO (the data never reached the disk);
//   KORVEL_FAULT_FORK_CHILD=crash  a child made by fork dies at once of SIGSEGV,
//                                  as a copy that crashes ONNX Runtime would.
// Everything else goes on to the C library unchanged.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>
#include <unistd.h>

static int under_failing_folder(int fd) {
  const char* folder = getenv("KORVEL_FAULT_FSYNC_UNDER");
  if (folder == NULL || folder[0] == '\0') return 0;
  char proc[64];
  char path[4096];
  snprintf(proc, sizeof proc, "/proc/self/fd/%d", fd);
  const ssize_t n = readlink(proc, path, sizeof path - 1);
  if (n < 0) return 0;
  path[n] = '\0';
  const size_t length = strlen(folder);
  return strncmp(path, folder, length) == 0 && (path[length] == '/' || path[length] == '\0');
}

int fsync(int fd) {
  static int (*real)(int) = NULL;
  if (real == NULL) real = (int (*)(int))dlsym(RTLD_NEXT, "fsync");
  if (under_failing_folder(fd)) {
    errno = EIO;
    return -1;
  }
  return real(fd);
}

int fdatasync(int fd) {
  static int (*real)(int) = NULL;
  if (real == NULL) real = (int (*)(int))dlsym(RTLD_NEXT, "fdatasync");
  if (under_failing_folder(fd)) {
    errno = EIO;
    return -1;
  }
  return real(fd);
}

pid_t fork(void) {
  static pid_t (*real)(void) = NULL;
  if (real == NULL) real = (pid_t(*)(void))dlsym(RTLD_NEXT, "fork");
  const pid_t pid = real();
  const char* child = getenv("KORVEL_FAULT_FORK_CHILD");
  if (pid == 0 && child != NULL && strcmp(child, "crash") == 0) raise(SIGSEGV);
  return pid;
}
