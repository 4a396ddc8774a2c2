/* Loaded into the program (LD_PRELOAD) by the real-program tests: flock(2)
 * on a file named "program.lock" fails with ENOLCK, as it does on a file
 * system that locks nothing (some network and user-space ones); every other
 * call goes to the system's own. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/file.h>
#include <unistd.h>

int flock(int fd, int operation) {
  char link[64];
  char target[4096];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  const ssize_t n = readlink(link, target, sizeof target - 1);
  if (n > 0) {
    target[n] = '\0';
    const char* name = strrchr(target, '/');
    if (name != NULL && strcmp(name + 1, "program.lock") == 0) {
      errno = ENOLCK;
      return -1;
    }
  }
  int (*system_flock)(int, int);
  /* (POSIX's way of taking a function from dlsym) */
  *(void**)(&system_flock) = dlsym(RTLD_NEXT, "flock");
  return system_flock(fd, operation);
}
