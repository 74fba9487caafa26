/* A stand-in for the Python interpreter of a run: started as orvel starts
 * python ("-u", the wrapper's path, the entry's path), it reads its input
 * to the end and prints a success envelope, and nothing else, so that what
 * a run costs around its agent can be told from what the interpreter
 * costs. */
#include <unistd.h>

int main(void) {
  static char buf[65536];
  while (read(0, buf, sizeof buf) > 0) {
  }
  static const char envelope[] = "{\"ok\": true, \"result\": {\"ok\": true}}\n";
  return write(1, envelope, sizeof envelope - 1) == (ssize_t)(sizeof envelope - 1) ? 0 : 1;
}
