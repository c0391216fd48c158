// What the dynamic loader reads of an ELF file before the program runs: the libraries it needs
// and the folders it searches for them. Read from the program headers, as the loader does, with
// every offset and size checked against the file.
#pragma once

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
  // The program's interpreter (PT_INTERP), which the kernel loads and runs first; absent in a
  // shared library and a static program.
  std::optional<std::string> interpreter;
};

// relocatable: an object file; loadable: an executable (PIE or not) or a shared object.
enum class Kind { notElf, relocatable, loadable, other };

// The file's kind from its header alone; notElf for anything that is not a readable ELF header.
Kind kind_of(const std::filesystem::path& file);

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
