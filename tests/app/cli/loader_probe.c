/* Planted under a library's name in a folder the provider must not load from: when it is loaded
 * anyway, it leaves a mark in the folder it was loaded from. */
#include <fcntl.h>
#include <unistd.h>

__attribute__((constructor)) static void orvane_loader_probe(void) {
  int fd = open("loader-probe-ran", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  if (fd >= 0) close(fd);
}
