// What the dynamic loader reads of an ELF file before the program runs: the libraries it needs,
// filtees and audit libraries, and the folders it searches for them. Read from the program headers,
// as the loader does, with every offset and size checked against the file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <tl/expected.hpp>

namespace elf {

struct Dynamic {
  // DT_NEEDED names, in order.
  std::vector<std::string> needed;
  // DT_RUNPATH and DT_RPATH split at ':'; an empty entry is kept (the loader reads it as the
  // current folder). Absent entries leave these empty.
  std::vector<std::string> runpath;
  std::vector<std::string> rpath;
  // DT_FILTER and DT_AUXILIARY names, in order: the loader maps each filtee as it maps a needed
  // library (a missing auxiliary one is passed over).
  std::vector<std::string> filters;
  std::vector<std::string> auxiliary;
  // DT_AUDIT and DT_DEPAUDIT lists as they stand (':'-separated): audit libraries the loader runs
  // beside the program.
  std::vector<std::string> audit;
  std::vector<std::string> depaudit;
  // The program's interpreter (PT_INTERP), which the kernel loads and runs first; absent in a
  // shared library and a static program.
  std::optional<std::string> interpreter;
};

// relocatable: an object file; loadable: an executable (PIE or not) or a shared object.
enum class Kind { notElf, relocatable, loadable, other };

// The file's kind from its header alone; notElf for anything that is not a readable ELF header.
Kind kind_of(const std::filesystem::path& file);

// An ELF file's class, byte order and machine. A program's loader is of the program's own: in a
// search it passes over a library whose differ and goes on to the next folder (and it stops with
// an error at a file it cannot map for any other reason).
struct Target {
  unsigned char elf_class = 0;
  unsigned char byte_order = 0;
  std::uint16_t machine = 0;  // as the file holds it
  bool operator==(const Target&) const = default;
};

// The target of an ELF file, from its header alone; nothing for a file that is not ELF.
std::optional<Target> target_of(const std::filesystem::path& file);

// The dynamic section of an executable or shared object of this machine's byte order (32 or
// 64 bits), and its interpreter. A file with no dynamic section gives an empty result; a file that
// is not ELF, or whose headers point outside it, gives an error in words.
tl::expected<Dynamic, std::string> read_dynamic(const std::filesystem::path& file);

// A search folder that a program may not carry: empty (the current folder) or relative (to the
// current folder). "$ORIGIN" and "${ORIGIN}" at its start name the object's own folder.
bool unsafe_search_folder(const std::string& entry);

// The folder `entry` names for an object in `origin` ("$ORIGIN" / "${ORIGIN}" replaced).
std::filesystem::path expand_origin(const std::string& entry, const std::filesystem::path& origin);

}  // namespace elf
