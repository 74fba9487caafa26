/* Reads event streams as a browser does, for bench/console_load.py: every
 * byte as soon as it comes, on connections handed over as descriptors.
 *
 *   stream_drain close|keep FD...
 *
 * Prints "ready" once it watches them all, then "done N BYTES" once every
 * stream has sent its "done" frame or ended (N: the streams that sent
 * "done"). With "close" each connection is closed at its "done" and the
 * program then exits; with "keep" the connections stay open (as a client
 * that keeps them alive for its next request) until the server ends them,
 * and "closed" is printed once it has ended them all. */
#define _GNU_SOURCE
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#define MARK "event: done"
#define MARK_LEN (sizeof MARK - 1)

struct stream {
  int fd;
  int done;   /* its "done" frame came */
  int ended;  /* the server ended the connection */
  char tail[MARK_LEN];
  size_t tail_len;
};

/* Whether "event: done" is in what came, with the end of what came before. */
static int seen_done(struct stream *s, const char *buf, size_t n) {
  char joined[MARK_LEN * 2 + 65536];
  size_t len = s->tail_len;
  memcpy(joined, s->tail, len);
  memcpy(joined + len, buf, n);
  len += n;
  int found = memmem(joined, len, MARK, MARK_LEN) != NULL;
  size_t keep = len < MARK_LEN - 1 ? len : MARK_LEN - 1;
  memcpy(s->tail, joined + len - keep, keep);
  s->tail_len = keep;
  return found;
}

int main(int argc, char **argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: stream_drain close|keep FD...\n");
    return 2;
  }
  int keep = strcmp(argv[1], "keep") == 0;
  int n = argc - 2;
  struct stream *streams = calloc((size_t)n, sizeof *streams);
  int ep = epoll_create1(EPOLL_CLOEXEC);
  for (int i = 0; i < n; i++) {
    streams[i].fd = atoi(argv[i + 2]);
    struct epoll_event ev = {.events = EPOLLIN | EPOLLRDHUP, .data.ptr = &streams[i]};
    if (epoll_ctl(ep, EPOLL_CTL_ADD, streams[i].fd, &ev) != 0) {
      perror("epoll_ctl");
      return 1;
    }
  }
  printf("ready\n");
  fflush(stdout);
  int finished = 0, with_done = 0, ended = 0;
  long long bytes = 0;
  int said_done = 0;
  static char buf[65536];
  struct epoll_event evs[256];
  while (ended < n && !(said_done && !keep)) {
    int got = epoll_wait(ep, evs, 256, -1);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return 1;
    for (int k = 0; k < got; k++) {
      struct stream *s = evs[k].data.ptr;
      for (;;) {
        ssize_t r = recv(s->fd, buf, sizeof buf, MSG_DONTWAIT);
        if (r > 0) {
          bytes += r;
          if (!s->done && seen_done(s, buf, (size_t)r)) {
            s->done = 1;
            with_done++;
            finished++;
            if (!keep) {
              epoll_ctl(ep, EPOLL_CTL_DEL, s->fd, NULL);
              close(s->fd);
              s->ended = 1;
              ended++;
              break;
            }
          }
          continue;
        }
        if (r < 0 && (errno == EAGAIN || errno == EINTR)) break;
        /* the server ended the connection */
        if (!s->done) finished++;
        s->done = 1;
        epoll_ctl(ep, EPOLL_CTL_DEL, s->fd, NULL);
        close(s->fd);
        s->ended = 1;
        ended++;
        break;
      }
    }
    if (!said_done && finished == n) {
      printf("done %d %lld\n", with_done, bytes);
      fflush(stdout);
      said_done = 1;
    }
  }
  if (keep) {
    printf("closed\n");
    fflush(stdout);
  }
  return 0;
}
