/* Preloaded into a program under test, for what a test cannot arrange with
 * real files alone:
 *   QUP_READDIR_FAIL=SUFFIX  readdir fails with EIO in a directory whose path
 *                            ends in SUFFIX, as a failing disk or a network
 *                            file system cuts a listing short;
 *   QUP_EXEC_PROBE=FILE      every exec call appends "exec PATH\n" to FILE
 *                            before it goes ahead, so that a test can see
 *                            whether a program started another. */
#define _GNU_SOURCE
#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static int ListingFails(DIR* dir) {
  const char* target = getenv("QUP_READDIR_FAIL");
  if (!target || !*target) return 0;
  char link[64], path[4096];
  snprintf(link, sizeof link, "/proc/self/fd/%d", dirfd(dir));
  ssize_t n = readlink(link, path, sizeof path - 1);
  if (n <= 0) return 0;
  path[n] = '\0';
  size_t len = strlen(target);
  return (size_t)n >= len && strcmp(path + n - len, target) == 0;
}

struct dirent* readdir(DIR* dir) {
  static struct dirent* (*real)(DIR*);
  if (!real) real = (struct dirent * (*)(DIR*)) dlsym(RTLD_NEXT, "readdir");
  if (ListingFails(dir)) {
    errno = EIO;
    return NULL;
  }
  return real(dir);
}

struct dirent64* readdir64(DIR* dir) {
  static struct dirent64* (*real)(DIR*);
  if (!real) real = (struct dirent64 * (*)(DIR*)) dlsym(RTLD_NEXT, "readdir64");
  if (ListingFails(dir)) {
    errno = EIO;
    return NULL;
  }
  return real(dir);
}

static void NoteExec(const char* path) {
  const char* probe = getenv("QUP_EXEC_PROBE");
  if (!probe || !*probe) return;
  int saved = errno;
  int fd = open(probe, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd >= 0) {
    char line[4200];
    int n = snprintf(line, sizeof line, "exec %s\n", path ? path : "(null)");
    if (n > 0 && write(fd, line, (size_t)n) < 0) {
      /* nothing more to do: the probe is best effort */
    }
    close(fd);
  }
  errno = saved;
}

int execve(const char* path, char* const argv[], char* const envp[]) {
  static int (*real)(const char*, char* const[], char* const[]);
  if (!real) real = (int (*)(const char*, char* const[], char* const[]))dlsym(RTLD_NEXT, "execve");
  NoteExec(path);
  return real(path, argv, envp);
}

int execv(const char* path, char* const argv[]) {
  static int (*real)(const char*, char* const[]);
  if (!real) real = (int (*)(const char*, char* const[]))dlsym(RTLD_NEXT, "execv");
  NoteExec(path);
  return real(path, argv);
}

int execvp(const char* file, char* const argv[]) {
  static int (*real)(const char*, char* const[]);
  if (!real) real = (int (*)(const char*, char* const[]))dlsym(RTLD_NEXT, "execvp");
  NoteExec(file);
  return real(file, argv);
}

int execvpe(const char* file, char* const argv[], char* const envp[]) {
  static int (*real)(const char*, char* const[], char* const[]);
  if (!real) real = (int (*)(const char*, char* const[], char* const[]))dlsym(RTLD_NEXT, "execvpe");
  NoteExec(file);
  return real(file, argv, envp);
}
