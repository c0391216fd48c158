// Prints who runs it and what it was given, for the staging fixture's own test:
// "uid U", then each argument on a line of its own, then the bytes of the file named by
// ORVANE_SHOW_FILE when set.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
  std::printf("uid %u\n", static_cast<unsigned>(::geteuid()));
  for (int i = 1; i < argc; ++i) std::printf("%s\n", argv[i]);
  if (const char* name = std::getenv("ORVANE_SHOW_FILE")) {
    std::FILE* in = std::fopen(name, "r");
    if (in == nullptr) return 3;
    char buf[256];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, in)) > 0;)
      std::fwrite(buf, 1, n, stdout);
    std::fclose(in);
  }
  return 0;
}
