// The dynamic section reader on a library built for it, and on damaged copies of it: every
// damage is an error in words, never a read outside the file.
#include "lib/elf/dynamic.h"

#include <elf.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>

#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

// Opens in binary mode so that the bytes arrive unchanged. A file that cannot be opened gives an
// empty string, which the size check in the damage test catches.
std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// Views the bytes at an offset as a T, for reading or for changing them in place. Nothing checks
// the range, so offset + sizeof(T) must lie within the string, and the reference ends when the
// string is resized.
template <typename T>
T& at(std::string& bytes, std::size_t offset) {
  return *reinterpret_cast<T*>(bytes.data() + offset);
}

// Where the fixture's parts lie, found with the system's own definitions.
struct Layout {
  std::size_t dynamic_phdr = 0;  // offset of the PT_DYNAMIC program header
  std::size_t strtab_entry = 0;  // offset of the DT_STRTAB entry
  std::size_t runpath_entry = 0;
  std::size_t strsz_entry = 0;
  std::size_t strtab_offset = 0;  // where the string table lies in the file
  std::size_t stack_phdr = 0;     // offset of the PT_GNU_STACK program header (made an interpreter)
};

// Expects an intact file, since it follows the offsets in it without checking them. It first finds
// the dynamic section and its entries, then turns the string table's address into a file offset. A
// field left at zero means that the part was not found.
Layout layout_of(std::string& bytes) {
  Layout out;
  const auto& header = at<Elf64_Ehdr>(bytes, 0);
  for (std::size_t i = 0; i < header.e_phnum; ++i) {
    const auto offset = header.e_phoff + i * sizeof(Elf64_Phdr);
    const auto& ph = at<Elf64_Phdr>(bytes, offset);
    if (ph.p_type == PT_GNU_STACK) out.stack_phdr = offset;
    if (ph.p_type != PT_DYNAMIC) continue;
    out.dynamic_phdr = offset;
    for (std::size_t d = ph.p_offset; d + sizeof(Elf64_Dyn) <= ph.p_offset + ph.p_filesz;
         d += sizeof(Elf64_Dyn)) {
      const auto& entry = at<Elf64_Dyn>(bytes, d);
      if (entry.d_tag == DT_STRTAB) out.strtab_entry = d;
      if (entry.d_tag == DT_RUNPATH) out.runpath_entry = d;
      if (entry.d_tag == DT_STRSZ) out.strsz_entry = d;
    }
  }
  // The entry holds an address in memory, not a place in the file, so the segment that loads it
  // has to be found.
  const auto strtab = at<Elf64_Dyn>(bytes, out.strtab_entry).d_un.d_ptr;
  for (std::size_t i = 0; i < header.e_phnum; ++i) {
    const auto& ph = at<Elf64_Phdr>(bytes, header.e_phoff + i * sizeof(Elf64_Phdr));
    if (ph.p_type == PT_LOAD && strtab >= ph.p_vaddr && strtab < ph.p_vaddr + ph.p_filesz) {
      // For example, a table at address 0x1400, in a segment loaded at 0x1000 from file offset
      // 0x800, lies at 0x800 + 0x400 = 0xc00.
      out.strtab_offset = ph.p_offset + (strtab - ph.p_vaddr);
    }
  }
  return out;
}

TEST(ElfDynamic, ReadsWhatTheLoaderReads) {
  auto dynamic = elf::read_dynamic(ORVANE_ELF_FIXTURE);
  ASSERT_TRUE(dynamic) << dynamic.error();
  EXPECT_NE(std::find(dynamic->needed.begin(), dynamic->needed.end(), "libsodium.so.23"),
            dynamic->needed.end());
  // The folders must keep their order, since the loader searches them in turn, and $ORIGIN must
  // come back unexpanded.
  EXPECT_EQ(dynamic->runpath,
            (std::vector<std::string>{"/opt/orvane-elf-fixture/lib", "$ORIGIN/../lib"}));
  EXPECT_TRUE(dynamic->rpath.empty());
  EXPECT_EQ(elf::kind_of(ORVANE_ELF_FIXTURE), elf::Kind::loadable);
  EXPECT_EQ(elf::kind_of("/proc/self/exe"), elf::Kind::loadable);
  // A library names no interpreter; this program names the system's.
  EXPECT_EQ(dynamic->interpreter, std::nullopt);
  // /proc/self/exe is the running test program, so this part needs the test to be linked
  // dynamically.
  auto self = elf::read_dynamic("/proc/self/exe");
  ASSERT_TRUE(self) << self.error();
  ASSERT_TRUE(self->interpreter);
  EXPECT_TRUE(fs::path(*self->interpreter).is_absolute()) << *self->interpreter;
  EXPECT_TRUE(fs::exists(*self->interpreter)) << *self->interpreter;
}

TEST(ElfDynamic, DamagedFilesAreErrors) {
  const std::string whole = slurp(ORVANE_ELF_FIXTURE);
  ASSERT_GT(whole.size(), sizeof(Elf64_Ehdr));
  std::string probe = whole;
  const auto layout = layout_of(probe);
  // A zero offset would make the damage below land on the ELF header and test something else, so
  // each part must have been found first.
  ASSERT_NE(layout.dynamic_phdr, 0u);
  ASSERT_NE(layout.strtab_entry, 0u);
  ASSERT_NE(layout.runpath_entry, 0u);
  ASSERT_NE(layout.strsz_entry, 0u);
  ASSERT_NE(layout.strtab_offset, 0u);
  ASSERT_NE(layout.stack_phdr, 0u);
  // The stack's program header made the interpreter's, naming `size` bytes at `offset`.
  const auto interpreter = [&](std::string& b, std::uint64_t offset, std::uint64_t size) {
    auto& ph = at<Elf64_Phdr>(b, layout.stack_phdr);
    ph.p_type = PT_INTERP;
    ph.p_offset = offset;
    ph.p_filesz = size;
  };
  struct Case {
    std::string name;
    std::function<void(std::string&)> damage;
    std::string says;
  };
  // Offsets near the top of the 64-bit range test for overflow: ~0ull - 4 plus a size of 16 wraps
  // round to 11, so a check that just adds the two and compares with the file size would let it
  // pass. The row for a name without its end points at the four magic bytes of the file, none of
  // which is zero.
  const Case cases[] = {
      {"empty", [](std::string& b) { b.clear(); }, "not an ELF file"},
      {"not ELF", [](std::string& b) { b[1] = 'X'; }, "not an ELF file"},
      {"header cut short", [](std::string& b) { b.resize(sizeof(Elf64_Ehdr) - 8); },
       "header is cut short"},
      {"unknown class", [](std::string& b) { b[EI_CLASS] = 7; }, "unknown ELF class"},
      {"other byte order", [](std::string& b) { b[EI_DATA] = ELFDATA2MSB; }, "byte order"},
      {"program headers outside",
       [](std::string& b) { at<Elf64_Ehdr>(b, 0).e_phoff = b.size() - 8; }, "outside the file"},
      {"program header offset wraps",
       [](std::string& b) { at<Elf64_Ehdr>(b, 0).e_phoff = ~0ull - 16; }, "outside the file"},
      {"too many program headers", [](std::string& b) { at<Elf64_Ehdr>(b, 0).e_phnum = 60000; },
       "too many program headers"},
      {"odd program header size", [](std::string& b) { at<Elf64_Ehdr>(b, 0).e_phentsize = 12; },
       "malformed"},
      {"dynamic section outside",
       [&](std::string& b) { at<Elf64_Phdr>(b, layout.dynamic_phdr).p_offset = b.size(); },
       "dynamic section lies outside"},
      {"dynamic section too long",
       [&](std::string& b) { at<Elf64_Phdr>(b, layout.dynamic_phdr).p_filesz = ~0ull / 2; },
       "dynamic section lies outside"},
      {"string table in no segment",
       [&](std::string& b) { at<Elf64_Dyn>(b, layout.strtab_entry).d_un.d_ptr = ~0ull - 4; },
       "string table lies in no loaded segment"},
      {"no string table",
       [&](std::string& b) { at<Elf64_Dyn>(b, layout.strtab_entry).d_tag = DT_DEBUG; },
       "no string table"},
      {"name outside its table",
       [&](std::string& b) { at<Elf64_Dyn>(b, layout.runpath_entry).d_un.d_val = 1u << 30; },
       "outside its string table"},
      {"name runs to the end of the file",
       [&](std::string& b) {
         b[b.size() - 2] = b[b.size() - 1] = 'x';
         // The table's stated size is raised as well; otherwise the name would be refused earlier,
         // as lying outside its table, and the end of the file would not be tested.
         at<Elf64_Dyn>(b, layout.strsz_entry).d_un.d_val = 1u << 30;
         // The value counts from the start of the string table, so this places the name at the
         // last two bytes of the file, where no zero byte follows.
         at<Elf64_Dyn>(b, layout.runpath_entry).d_un.d_val = b.size() - 2 - layout.strtab_offset;
       },
       "a name runs outside the file"},
      {"interpreter outside the file", [&](std::string& b) { interpreter(b, b.size() - 2, 16); },
       "interpreter's name lies outside the file"},
      {"interpreter offset wraps", [&](std::string& b) { interpreter(b, ~0ull - 4, 16); },
       "interpreter's name lies outside the file"},
      {"interpreter name too long", [&](std::string& b) { interpreter(b, 0, 4097); },
       "interpreter's name has a bad length"},
      {"interpreter name empty", [&](std::string& b) { interpreter(b, 0, 0); },
       "interpreter's name has a bad length"},
      {"interpreter name without its end",
       [&](std::string& b) { interpreter(b, 0, SELFMAG); },  // "\x7f" "ELF"
       "interpreter's name does not end"},
  };
  support::TempDir dir{"orvane-elf"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case damages a fresh copy, so the damage of one row does not carry over into the next.
    std::string bytes = whole;
    c.damage(bytes);
    const auto file = dir / "damaged.so";
    // The temporary stream is closed at the end of this statement, so the bytes are written out
    // before read_dynamic opens the file.
    std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
    auto dynamic = elf::read_dynamic(file);
    ASSERT_FALSE(dynamic);
    EXPECT_NE(dynamic.error().find(c.says), std::string::npos) << dynamic.error();
  }
  EXPECT_FALSE(elf::read_dynamic(dir.path()));  // a folder
  EXPECT_EQ(elf::kind_of(dir.path()), elf::Kind::notElf);
}

TEST(ElfDynamic, SearchFoldersThatNameTheCurrentOne) {
  // An entry passes if it starts with a slash or with $ORIGIN as a whole path component. An empty
  // entry means the current folder to the loader. $ORIGINAL is a different, longer word, and
  // ${ORIGIN}x would name a neighbour of the program's folder rather than something inside it.
  const std::pair<std::string, bool> cases[] = {
      {"", true},
      {".", true},
      {"lib", true},
      {"../lib", true},
      {"$ORIGINAL", true},
      {"$LIB", true},
      {"${ORIGIN}x", true},
      {"/usr/lib", false},
      {"$ORIGIN", false},
      {"$ORIGIN/../lib", false},
      {"${ORIGIN}/lib", false},
  };
  for (const auto& [entry, unsafe] : cases) {
    EXPECT_EQ(elf::unsafe_search_folder(entry), unsafe) << '"' << entry << '"';
  }
  // The token is replaced as text and ".." stays in the path unresolved.
  EXPECT_EQ(elf::expand_origin("$ORIGIN/../lib", "/opt/o/bin"), fs::path("/opt/o/bin/../lib"));
  // The token is replaced in the middle of a path too: "/a/" + "/o" + "/b" gives "/a//o/b".
  EXPECT_EQ(elf::expand_origin("/a/${ORIGIN}/b", "/o"), fs::path("/a//o/b"));
  EXPECT_EQ(elf::expand_origin("/a/$ORIGINAL", "/o"), fs::path("/a/$ORIGINAL"));
}

}  // namespace
