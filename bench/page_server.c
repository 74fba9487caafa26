/* The plainest server of one page, for bench/console_wrk.py: a thread per
 * connection, each answering every request read on it with the same bytes
 * and nothing else done. What it scales to with connections is what the
 * machine and the load generator allow any server.
 *
 *   page_server FILE CONTENT_TYPE
 *
 * Listens on a free port of 127.0.0.1 and prints it. Every request head
 * (up to its blank line) gets "200 OK" with FILE's bytes; a request's body
 * is not read (the benchmark sends none). */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

static char *answer;
static size_t answer_len;

static int send_all(int fd, const char *p, size_t n) {
  while (n > 0) {
    ssize_t w = send(fd, p, n, MSG_NOSIGNAL);
    if (w <= 0) return 0;
    p += w;
    n -= (size_t)w;
  }
  return 1;
}

static void *serve(void *arg) {
  int fd = (int)(long)arg;
  char buf[16384];
  size_t have = 0;
  for (;;) {
    if (have == sizeof buf) break; /* a head this long is not ours */
    ssize_t n = recv(fd, buf + have, sizeof buf - have, 0);
    if (n <= 0) break;
    have += (size_t)n;
    char *end;
    while ((end = memmem(buf, have, "\r\n\r\n", 4)) != NULL) {
      size_t used = (size_t)(end + 4 - buf);
      if (!send_all(fd, answer, answer_len)) goto done;
      memmove(buf, buf + used, have - used);
      have -= used;
    }
  }
done:
  close(fd);
  return NULL;
}

int main(int argc, char **argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: page_server FILE CONTENT_TYPE\n");
    return 2;
  }
  FILE *f = fopen(argv[1], "rb");
  if (f == NULL) {
    perror(argv[1]);
    return 1;
  }
  fseek(f, 0, SEEK_END);
  long size = ftell(f);
  fseek(f, 0, SEEK_SET);
  char head[512];
  int head_len =
      snprintf(head, sizeof head, "HTTP/1.1 200 OK\r\nContent-Type: %s\r\nContent-Length: %ld\r\n\r\n", argv[2], size);
  if (size < 0 || head_len <= 0 || (size_t)head_len >= sizeof head) return 1;
  answer_len = (size_t)head_len + (size_t)size;
  answer = malloc(answer_len);
  if (answer == NULL) return 1;
  memcpy(answer, head, (size_t)head_len);
  if (fread(answer + head_len, 1, (size_t)size, f) != (size_t)size) return 1;
  fclose(f);

  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct sockaddr_in a = {0};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t alen = sizeof a;
  if (s < 0 || bind(s, (struct sockaddr *)&a, sizeof a) != 0 || listen(s, 128) != 0 ||
      getsockname(s, (struct sockaddr *)&a, &alen) != 0) {
    perror("listen");
    return 1;
  }
  printf("%d\n", ntohs(a.sin_port));
  fflush(stdout);
  int one = 1;
  for (;;) {
    int c = accept4(s, NULL, NULL, SOCK_CLOEXEC);
    if (c < 0) continue;
    setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    pthread_t t;
    if (pthread_create(&t, NULL, serve, (void *)(long)c) != 0) {
      close(c);
      continue;
    }
    pthread_detach(t);
  }
}
