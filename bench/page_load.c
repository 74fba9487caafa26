/* Pages per second of one console page: `connections` threads, each on one
 * kept-alive connection to 127.0.0.1:port, ask `path` again as soon as the
 * answer has been read whole, for `seconds`. Prints the pages answered 200
 * per second and the processor time of this program per page (its own
 * share of the machine, so that a reader can tell how much of the load it
 * made itself).
 *
 *   page_load port path connections seconds < key
 *
 * The console's key is read from the first line of standard input and sent
 * in an Authorization header, as a local program sends it. */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

static int port;
static char request[4096];
static size_t request_len;
static volatile int stop;

struct worker {
  pthread_t thread;
  long pages;
  long failures;
};

static int dial(void) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  struct sockaddr_in a = {0};
  a.sin_family = AF_INET;
  a.sin_port = htons((unsigned short)port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, (struct sockaddr*)&a, sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

/* Reads one answer whole: its head, then a Content-Length body or a chunked
 * one. Returns the status, or -1 when the connection failed. */
static int read_answer(int fd, char* buf, size_t cap, int* keep) {
  size_t have = 0;
  char* end = NULL;
  while (!(end = memmem(buf, have, "\r\n\r\n", 4))) {
    if (have == cap - 1) return -1;
    ssize_t n = read(fd, buf + have, cap - 1 - have);
    if (n <= 0) return -1;
    have += (size_t)n;
  }
  buf[have] = 0;
  *end = 0;  /* the head's lines are read as text, up to its blank line */
  size_t head = (size_t)(end - buf) + 4;
  int status = atoi(buf + 9);
  long length = -1;
  int chunked = 0;
  *keep = 1;
  for (char* line = strstr(buf, "\r\n"); line; line = strstr(line, "\r\n")) {
    line += 2;
    if (strncasecmp(line, "Content-Length:", 15) == 0) length = atol(line + 15);
    if (strncasecmp(line, "Transfer-Encoding:", 18) == 0 && strstr(line, "chunked")) chunked = 1;
    if (strncasecmp(line, "Connection:", 11) == 0 && strncasecmp(line + 11, " close", 6) == 0) *keep = 0;
  }
  size_t body = have - head;
  if (chunked) {
    /* Enough for these pages: the last chunk ends the answer. */
    memmove(buf, buf + head, body);
    have = body;
    while (!(have >= 5 && memcmp(buf + have - 5, "0\r\n\r\n", 5) == 0)) {
      if (have == cap) {
        memmove(buf, buf + have - 8, 8);
        have = 8;
      }
      ssize_t n = read(fd, buf + have, cap - have);
      if (n <= 0) return -1;
      have += (size_t)n;
    }
    return status;
  }
  if (length < 0) return -1;
  while ((long)body < length) {
    ssize_t n = read(fd, buf, cap);
    if (n <= 0) return -1;
    body += (size_t)n;
  }
  return status;
}

static void* run(void* arg) {
  struct worker* w = arg;
  size_t cap = 1 << 20;
  char* buf = malloc(cap);
  int fd = -1;
  while (!stop) {
    if (fd < 0 && (fd = dial()) < 0) {
      w->failures++;
      continue;
    }
    int keep = 1;
    if (write(fd, request, request_len) != (ssize_t)request_len || read_answer(fd, buf, cap, &keep) != 200) {
      w->failures++;
      close(fd);
      fd = -1;
      continue;
    }
    w->pages++;
    if (!keep) {
      close(fd);
      fd = -1;
    }
  }
  if (fd >= 0) close(fd);
  free(buf);
  return NULL;
}

static double now(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

int main(int argc, char** argv) {
  char key[512];
  if (argc != 5 || !fgets(key, sizeof key, stdin)) {
    fprintf(stderr, "usage: page_load port path connections seconds < key\n");
    return 2;
  }
  key[strcspn(key, "\r\n")] = 0;
  port = atoi(argv[1]);
  int conns = atoi(argv[3]);
  double seconds = atof(argv[4]);
  request_len = (size_t)snprintf(request, sizeof request,
                                 "GET %s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nAuthorization: Bearer %s\r\n\r\n", argv[2],
                                 port, key);
  struct worker* ws = calloc((size_t)conns, sizeof *ws);
  double t0 = now();
  for (int i = 0; i < conns; i++) pthread_create(&ws[i].thread, NULL, run, &ws[i]);
  struct timespec d = {(time_t)seconds, (long)((seconds - (double)(time_t)seconds) * 1e9)};
  nanosleep(&d, NULL);
  stop = 1;
  long pages = 0, failures = 0;
  for (int i = 0; i < conns; i++) {
    pthread_join(ws[i].thread, NULL);
    pages += ws[i].pages;
    failures += ws[i].failures;
  }
  double wall = now() - t0;
  struct rusage ru;
  getrusage(RUSAGE_SELF, &ru);
  double cpu = (double)ru.ru_utime.tv_sec + (double)ru.ru_utime.tv_usec / 1e6 + (double)ru.ru_stime.tv_sec +
               (double)ru.ru_stime.tv_usec / 1e6;
  printf("%.1f %ld %.2f\n", (double)pages / wall, failures, cpu / wall);
  return failures > pages ? 1 : 0;
}
