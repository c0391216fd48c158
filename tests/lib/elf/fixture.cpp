/*
 * Exports one unmangled function that initialises libsodium; repeat calls return 1.
 */
#include <sodium.h>

extern "C" int orvane_elf_fixture() { return sodium_init(); }
