/* An ordinary program's lookup: getaddrinfo(AF_UNSPEC) of the name given, as the C library of
 * the build resolves it (built with glibc and, static, with musl). Prints each address on a line,
 * or the library's error text; exits 0 with addresses, 2 otherwise. */
#include <arpa/inet.h>
#include <netdb.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: %s NAME\n", argv[0]);
    return 64;
  }
  struct addrinfo hints;
  memset(&hints, 0, sizeof hints);
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  struct addrinfo* list = NULL;
  const int rc = getaddrinfo(argv[1], NULL, &hints, &list);
  if (rc != 0) {
    printf("error: %s\n", gai_strerror(rc));
    return 2;
  }
  for (const struct addrinfo* a = list; a; a = a->ai_next) {
    char text[INET6_ADDRSTRLEN] = "";
    const void* at = a->ai_family == AF_INET
                         ? (const void*)&((const struct sockaddr_in*)a->ai_addr)->sin_addr
                         : (const void*)&((const struct sockaddr_in6*)a->ai_addr)->sin6_addr;
    inet_ntop(a->ai_family, at, text, sizeof text);
    printf("%s\n", text);
  }
  freeaddrinfo(list);
  return 0;
}
