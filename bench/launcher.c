/* The floor of any launcher: forks, execs its arguments (the first one a
 * path), waits, and ends with the child's status. Nothing else.
 *
 * With -p first, the child's standard output and error are pipes that this
 * program reads to their end (with poll, throwing the bytes away) before it
 * waits: the floor of a launcher that shows what its child writes, which
 * pays for the child's writes into a pipe and for reading them. As orvel
 * does, it waits a millisecond after a read that returned bytes before it
 * reads again, so that a child writing many small lines is read in batches
 * (woken for every line, the reader costs the writing child more than its
 * writes). */
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

int main(int argc, char** argv) {
  int piped = argc > 1 && strcmp(argv[1], "-p") == 0;
  if (piped) argv++, argc--;
  if (argc < 2) {
    fprintf(stderr, "usage: launcher [-p] program [args...]\n");
    return 2;
  }
  int out[2] = {-1, -1}, err[2] = {-1, -1};
  if (piped && (pipe(out) != 0 || pipe(err) != 0)) return 1;
  pid_t pid = fork();
  if (pid < 0) return 1;
  if (pid == 0) {
    if (piped) {
      dup2(out[1], 1);
      dup2(err[1], 2);
      close(out[0]), close(out[1]), close(err[0]), close(err[1]);
    }
    execv(argv[1], argv + 1);
    _exit(127);
  }
  if (piped) {
    close(out[1]), close(err[1]);
    struct pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    int open_streams = 2;
    static char buf[65536];
    while (open_streams > 0) {
      if (poll(fds, 2, -1) < 0) continue;
      int got = 0;
      for (int i = 0; i < 2; i++) {
        if (fds[i].fd < 0 || !fds[i].revents) continue;
        if (read(fds[i].fd, buf, sizeof buf) <= 0) {
          close(fds[i].fd);
          fds[i].fd = -1;
          open_streams--;
        } else {
          got = 1;
        }
      }
      if (got) usleep(1000);
    }
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}
