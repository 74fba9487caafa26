/* What a run of an agent folder cannot do without, in C: the floor of a
 * runner beside the launcher's floor (bench/launcher.c), measured by
 * bench/run_bench.py.
 *
 *   c_runner INTERPRETER WRAPPER FOLDER ENTRY
 *
 * Makes the run folder in $TMPDIR (else /tmp) and holds it with a flock,
 * copies the agent's entry file into it, reads the kept wrapper WRAPPER
 * under a shared flock and checks it (this account's regular file, mode
 * 0600, the very bytes of the wrapper, which the bench compiles in as
 * wrapper_source.h), builds the input object with the entry's text in it,
 * starts INTERPRETER -u WRAPPER ENTRY in the run folder over three pipes
 * (vfork and exec), writes the input, reads both outputs to their end,
 * reaps the child, removes the run folder and prints the last line of the
 * child's output. The child gets this program's environment. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "wrapper_source.h" /* wrapper_source, wrapper_size */

extern char** environ;

static int fail(const char* what) {
  fprintf(stderr, "c_runner: %s: %s\n", what, strerror(errno));
  return 1;
}

/* Appends `s` to `out` as the body of a JSON string. */
static size_t json_escape(char* out, const char* s, size_t n) {
  size_t k = 0;
  for (size_t i = 0; i < n; i++) {
    unsigned char c = (unsigned char)s[i];
    if (c == '"' || c == '\\') {
      out[k++] = '\\', out[k++] = (char)c;
    } else if (c < 0x20) {
      k += (size_t)sprintf(out + k, "\\u%04x", c);
    } else {
      out[k++] = (char)c;
    }
  }
  return k;
}

int main(int argc, char** argv) {
  if (argc != 5) {
    fprintf(stderr, "usage: c_runner INTERPRETER WRAPPER FOLDER ENTRY\n");
    return 2;
  }
  const char *python = argv[1], *wrapper = argv[2], *folder = argv[3], *entry = argv[4];
  const char* tmp = getenv("TMPDIR");
  if (!tmp || !*tmp) tmp = "/tmp";

  /* The run folder, held. */
  char dir[4096], path[8192];
  unsigned r = 0;
  if (getrandom(&r, sizeof r, 0) != sizeof r) return fail("getrandom");
  snprintf(dir, sizeof dir, "%s/qel-run-%u", tmp, r);
  if (mkdir(dir, 0700) != 0) return fail("mkdir");
  int dfd = open(dir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dfd < 0 || flock(dfd, LOCK_EX) != 0) return fail("hold run folder");

  /* The agent's file, copied. */
  static char code[1 << 20];
  snprintf(path, sizeof path, "%s/%s", folder, entry);
  int in = open(path, O_RDONLY | O_CLOEXEC);
  if (in < 0) return fail("open entry");
  ssize_t code_n = read(in, code, sizeof code);
  close(in);
  if (code_n < 0) return fail("read entry");
  int out_file = openat(dfd, entry, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (out_file < 0 || write(out_file, code, (size_t)code_n) != code_n || close(out_file) != 0) return fail("stage");

  /* The kept wrapper, held and checked. */
  int wfd = open(wrapper, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  struct stat st;
  static char seen[1 << 16];
  if (wfd < 0 || flock(wfd, LOCK_SH) != 0 || fstat(wfd, &st) != 0) return fail("wrapper");
  if (!S_ISREG(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & 07777) != 0600 ||
      (size_t)st.st_size != wrapper_size || wrapper_size + 1 > sizeof seen ||
      pread(wfd, seen, wrapper_size + 1, 0) != (ssize_t)wrapper_size || memcmp(seen, wrapper_source, wrapper_size)) {
    fprintf(stderr, "c_runner: the kept wrapper is not sound\n");
    return 1;
  }

  /* The input object. */
  static char input[(1 << 20) * 6 + 4096];
  size_t n = (size_t)sprintf(input, "{\"previous_output\":{},\"step_config\":{\"entry\":\"%s\",\"files\":{\"%s\":\"",
                             entry, entry);
  n += json_escape(input + n, code, (size_t)code_n);
  n += (size_t)sprintf(input + n, "\"}},\"bindings\":{}}");

  /* Three pipes, vfork and exec. */
  int pin[2], pout[2], perr[2];
  if (pipe2(pin, O_CLOEXEC) || pipe2(pout, O_CLOEXEC) || pipe2(perr, O_CLOEXEC)) return fail("pipe");
  snprintf(path, sizeof path, "%s/%s", dir, entry);
  char* child_argv[] = {(char*)python, "-u", (char*)wrapper, path, NULL};
  pid_t pid = vfork();
  if (pid == 0) {
    if (dup2(pin[0], 0) < 0 || dup2(pout[1], 1) < 0 || dup2(perr[1], 2) < 0 || chdir(dir) != 0) _exit(127);
    execve(python, child_argv, environ);
    _exit(127);
  }
  if (pid < 0) return fail("vfork");
  close(pin[0]), close(pout[1]), close(perr[1]);

  /* The input written (it fits in the pipe), the outputs read. */
  if (write(pin[1], input, n) != (ssize_t)n) return fail("write input");
  close(pin[1]);
  static char got[1 << 20];
  size_t got_n = 0;
  struct pollfd fds[2] = {{pout[0], POLLIN, 0}, {perr[0], POLLIN, 0}};
  for (int open_n = 2; open_n > 0;) {
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return fail("poll");
    }
    for (int i = 0; i < 2; i++) {
      if (fds[i].fd < 0 || !fds[i].revents) continue;
      char buf[65536];
      ssize_t k = read(fds[i].fd, buf, sizeof buf);
      if (k <= 0) {
        close(fds[i].fd);
        fds[i].fd = -1;
        open_n--;
      } else if (i == 0 && got_n + (size_t)k <= sizeof got) {
        memcpy(got + got_n, buf, (size_t)k);
        got_n += (size_t)k;
      }
    }
  }

  /* Reaped, the folder removed, the result printed. */
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (unlinkat(dfd, entry, 0) != 0 || rmdir(dir) != 0) return fail("remove run folder");
  close(dfd);
  close(wfd);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    fprintf(stderr, "c_runner: the agent failed\n");
    return 1;
  }
  size_t end = got_n;
  while (end > 0 && got[end - 1] == '\n') end--;
  size_t start = end;
  while (start > 0 && got[start - 1] != '\n') start--;
  return write(1, got + start, end - start) < 0 || write(1, "\n", 1) < 0;
}
