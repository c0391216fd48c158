/*
 * Reads an ELF file's headers and dynamic section straight from disk, without loading or running
 * it. The entry points open the path as a File, check the magic bytes and then take what they need
 * from the header. For the dynamic section, read_dynamic picks the 32 or 64-bit structures and
 * read_as goes from program headers to dynamic entries to the string table, where the names are.
 * Every read goes through File::read, which keeps it inside the size seen at opening. Two further
 * functions judge and expand single search folders and touch no file.
 */
#include "lib/elf/dynamic.h"

#include <elf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstring>

namespace elf {

namespace {

// Far above what linkers write; they bound the work a hostile file can ask for.
constexpr std::size_t kMaxProgramHeaders = 4096;
constexpr std::size_t kMaxDynamicEntries = 16384;
constexpr std::size_t kMaxString = 64 * 1024;
// The kernel's own bound on an interpreter's name (PATH_MAX).
constexpr std::uint64_t kMaxInterpreter = 4096;

// Owns one descriptor, closed on destruction; a copy would close it twice, so copying is deleted.
// Callers test usable() first, though on an unusable file size_ stays 0 and any read of at least
// one byte fails.
class File {
 public:
  // O_NONBLOCK keeps the opening of a FIFO from waiting for a writer, and O_NOCTTY keeps a
  // terminal from becoming the controlling one. Both are then turned away, since only regular
  // files count as usable.
  explicit File(const std::filesystem::path& path)
      : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK)) {
    struct stat st {};
    if (fd_ >= 0 && ::fstat(fd_, &st) == 0 && S_ISREG(st.st_mode)) {
      size_ = static_cast<std::uint64_t>(st.st_size);
      regular_ = true;
    }
  }
  ~File() {
    if (fd_ >= 0) ::close(fd_);
  }
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  bool usable() const { return fd_ >= 0 && regular_; }

  // Exactly `n` bytes at `offset`, all of them inside the file.
  bool read(std::uint64_t offset, void* out, std::size_t n) const {
    // Written as a subtraction because `offset + n` could wrap for a huge offset taken from a
    // header.
    if (offset > size_ || n > size_ - offset) return false;
    auto* at = static_cast<char*>(out);
    while (n > 0) {
      const ssize_t got = ::pread(fd_, at, n, static_cast<off_t>(offset));
      if (got < 0 && errno == EINTR) continue;
      // Zero means the file became shorter after its size was taken; a partial result counts as
      // failure.
      if (got <= 0) return false;
      at += got;
      offset += static_cast<std::uint64_t>(got);
      n -= static_cast<std::size_t>(got);
    }
    return true;
  }

  // The NUL-terminated string at `offset`, ending inside the file and within kMaxString bytes.
  std::optional<std::string> string_at(std::uint64_t offset) const {
    std::string out;
    char chunk[256];
    while (out.size() < kMaxString) {
      if (offset >= size_) return std::nullopt;
      // A chunk is shorter than 256 bytes only at the end of the file. If it holds no NUL either,
      // the next round finds `offset` at the size and gives up.
      const auto n =
          static_cast<std::size_t>(std::min<std::uint64_t>(sizeof chunk, size_ - offset));
      if (!read(offset, chunk, n)) return std::nullopt;
      const auto* end = static_cast<const char*>(std::memchr(chunk, '\0', n));
      if (end != nullptr) return out.append(chunk, static_cast<std::size_t>(end - chunk));
      out.append(chunk, n);
      offset += n;
    }
    return std::nullopt;
  }

 private:
  int fd_;
  std::uint64_t size_ = 0;
  bool regular_ = false;
};

// The messages start with "it" or "its" and do not name the file, so a caller has to say which one
// is meant.
tl::unexpected<std::string> fail(std::string why) {
  return tl::unexpected(std::move(why));
}

// Headers are read directly into the structures with no byte swapping, so their wider fields make
// sense only when this holds.
bool native_order(const unsigned char* ident) {
  return ident[EI_DATA] == (std::endian::native == std::endian::little ? ELFDATA2LSB : ELFDATA2MSB);
}

// Empty parts are kept: "a::b" gives "a", "" and "b", and an empty list gives one empty entry.
std::vector<std::string> split_folders(const std::string& list) {
  std::vector<std::string> out;
  std::size_t from = 0;
  for (;;) {
    const auto colon = list.find(':', from);
    out.push_back(list.substr(from, colon == std::string::npos ? std::string::npos : colon - from));
    if (colon == std::string::npos) return out;
    from = colon + 1;
  }
}

// One body serves both ELF classes, whose structures share field names but differ in widths and
// layout. The caller must already have checked the magic, byte order and class.
template <typename Ehdr, typename Phdr, typename Dyn>
tl::expected<Dynamic, std::string> read_as(const File& file) {
  Ehdr header{};
  if (!file.read(0, &header, sizeof header)) return fail("its header is cut short");
  if (header.e_phnum == 0) return Dynamic{};
  if (header.e_phentsize != sizeof(Phdr)) return fail("its program headers are malformed");
  if (header.e_phnum > kMaxProgramHeaders) return fail("it has too many program headers");
  std::vector<Phdr> segments(header.e_phnum);
  if (!file.read(header.e_phoff, segments.data(), segments.size() * sizeof(Phdr))) {
    return fail("its program headers lie outside the file");
  }
  Dynamic out;
  const Phdr* dynamic = nullptr;
  for (const auto& segment : segments) {
    // The first PT_DYNAMIC counts and later ones are ignored, as with PT_INTERP below. The pointer
    // stays valid because `segments` is not resized after this.
    if (segment.p_type == PT_DYNAMIC && dynamic == nullptr) dynamic = &segment;
    if (segment.p_type != PT_INTERP || out.interpreter) continue;
    // As the kernel takes it: a name of at least one byte and a NUL, read up to its first NUL.
    if (segment.p_filesz < 2 || segment.p_filesz > kMaxInterpreter) {
      return fail("its interpreter's name has a bad length");
    }
    std::string name(static_cast<std::size_t>(segment.p_filesz), '\0');
    if (!file.read(segment.p_offset, name.data(), name.size())) {
      return fail("its interpreter's name lies outside the file");
    }
    // With a NUL known to be last, the name can be cut at its first NUL, which may come earlier.
    if (name.back() != '\0') return fail("its interpreter's name does not end");
    name.resize(std::strlen(name.c_str()));
    out.interpreter = std::move(name);
  }
  if (dynamic == nullptr) return out;
  // The division drops a partial entry at the end: 40 bytes of 16-byte entries count as 2.
  const std::size_t count = static_cast<std::size_t>(
      std::min<std::uint64_t>(dynamic->p_filesz / sizeof(Dyn), kMaxDynamicEntries));
  std::vector<Dyn> entries(count);
  if (!file.read(dynamic->p_offset, entries.data(), count * sizeof(Dyn))) {
    return fail("its dynamic section lies outside the file");
  }
  // For names the entries hold offsets into the string table, which may itself be listed after
  // them. So offsets are gathered first and turned into text once the whole section has been seen.
  // A repeated single-valued tag keeps its last value.
  std::optional<std::uint64_t> strtab, strsz, runpath, rpath;
  std::vector<std::uint64_t> needed, filters, auxiliary, audit, depaudit;
  for (const auto& entry : entries) {
    // DT_NULL ends the list, even when the segment has room for more.
    if (entry.d_tag == DT_NULL) break;
    const std::uint64_t value = entry.d_un.d_val;
    switch (entry.d_tag) {
      case DT_STRTAB:
        strtab = value;
        break;
      case DT_STRSZ:
        strsz = value;
        break;
      case DT_NEEDED:
        needed.push_back(value);
        break;
      case DT_RUNPATH:
        runpath = value;
        break;
      case DT_RPATH:
        rpath = value;
        break;
      case DT_FILTER:
        filters.push_back(value);
        break;
      case DT_AUXILIARY:
        auxiliary.push_back(value);
        break;
      case DT_AUDIT:
        audit.push_back(value);
        break;
      case DT_DEPAUDIT:
        depaudit.push_back(value);
        break;
      default:
        break;
    }
  }
  // Nothing here refers to a name, so a missing string table is no error.
  if (needed.empty() && filters.empty() && auxiliary.empty() && audit.empty() && depaudit.empty() &&
      !runpath && !rpath) {
    return out;
  }
  if (!strtab) return fail("its dynamic section has no string table");
  // The string table is named by its address once loaded: the loadable segment holding it says
  // where that is in the file.
  std::optional<std::uint64_t> strtab_offset;
  // For a table at address 0x1400 and a segment with p_vaddr 0x1000, p_offset 0x200 and p_filesz
  // 0x800, the file offset is 0x200 + 0x400 = 0x600. The size in the file is compared, not the
  // size in memory, because bytes beyond it are not stored.
  for (const auto& segment : segments) {
    if (segment.p_type == PT_LOAD && *strtab >= segment.p_vaddr &&
        *strtab - segment.p_vaddr < segment.p_filesz) {
      strtab_offset = segment.p_offset + (*strtab - segment.p_vaddr);
      break;
    }
  }
  if (!strtab_offset) return fail("its string table lies in no loaded segment");
  auto string = [&](std::uint64_t at) -> tl::expected<std::string, std::string> {
    // The second test keeps the sum below from wrapping round to a small offset that would look
    // valid.
    if ((strsz && at >= *strsz) || at > UINT64_MAX - *strtab_offset) {
      return fail("a name lies outside its string table");
    }
    auto text = file.string_at(*strtab_offset + at);
    if (!text) return fail("a name runs outside the file");
    return *text;
  };
  for (auto [offsets, names] : {std::pair{&needed, &out.needed},
                                {&filters, &out.filters},
                                {&auxiliary, &out.auxiliary},
                                {&audit, &out.audit},
                                {&depaudit, &out.depaudit}}) {
    for (auto at : *offsets) {
      auto name = string(at);
      if (!name) return fail(name.error());
      names->push_back(std::move(*name));
    }
  }
  if (runpath) {
    auto list = string(*runpath);
    if (!list) return fail(list.error());
    out.runpath = split_folders(*list);
  }
  if (rpath) {
    auto list = string(*rpath);
    if (!list) return fail(list.error());
    out.rpath = split_folders(*list);
  }
  return out;
}

}  // namespace

// Reading the 32-bit header is enough for both classes, and a file too short to hold it is notElf.
// The byte order is checked before e_type is looked at, since a two-byte field of the other order
// would read as a different number.
Kind kind_of(const std::filesystem::path& path) {
  File file(path);
  if (!file.usable()) return Kind::notElf;
  Elf32_Ehdr header{};  // e_type lies at the same place in both classes
  if (!file.read(0, &header, sizeof header) || std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0) {
    return Kind::notElf;
  }
  if (!native_order(header.e_ident)) return Kind::other;
  switch (header.e_type) {
    case ET_REL:
      return Kind::relocatable;
    case ET_EXEC:
    case ET_DYN:
      return Kind::loadable;
    default:
      return Kind::other;
  }
}

// Files of the other byte order are accepted here. Their machine number stays unswapped, which
// does no harm to comparing targets, as the byte order is compared too.
std::optional<Target> target_of(const std::filesystem::path& path) {
  File file(path);
  Elf32_Ehdr header{};  // e_machine lies at the same place in both classes
  if (!file.usable() || !file.read(0, &header, sizeof header) ||
      std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0) {
    return std::nullopt;
  }
  return Target{header.e_ident[EI_CLASS], header.e_ident[EI_DATA], header.e_machine};
}

tl::expected<Dynamic, std::string> read_dynamic(const std::filesystem::path& path) {
  File file(path);
  if (!file.usable()) return fail("it cannot be read as a file");
  unsigned char ident[EI_NIDENT];
  if (!file.read(0, ident, sizeof ident) || std::memcmp(ident, ELFMAG, SELFMAG) != 0) {
    return fail("it is not an ELF file");
  }
  if (!native_order(ident)) return fail("it is not of this machine's byte order");
  switch (ident[EI_CLASS]) {
    case ELFCLASS64:
      return read_as<Elf64_Ehdr, Elf64_Phdr, Elf64_Dyn>(file);
    case ELFCLASS32:
      return read_as<Elf32_Ehdr, Elf32_Phdr, Elf32_Dyn>(file);
    default:
      return fail("it is of an unknown ELF class");
  }
}

namespace {
// The length of an "$ORIGIN" or "${ORIGIN}" token at `at`, or 0.
std::size_t origin_token(const std::string& text, std::size_t at) {
  if (text.compare(at, 9, "${ORIGIN}") == 0) return 9;
  if (text.compare(at, 7, "$ORIGIN") == 0) {
    const std::size_t end = at + 7;
    if (end == text.size()) return 7;
    const char c = text[end];
    // A longer word is not the token: "$ORIGINAL" gives 0, while "$ORIGIN/lib" and "$ORIGIN-x"
    // give 7.
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_')) return 7;
  }
  return 0;
}
}  // namespace

bool unsafe_search_folder(const std::string& entry) {
  if (entry.empty()) return true;
  if (entry[0] == '/') return false;
  // "$ORIGIN" alone or followed by a folder; any other start is relative to the current folder.
  const auto token = origin_token(entry, 0);
  // "lib" has no token and is reported; "$ORIGIN/../lib" is not; "$ORIGIN.d" is, because its token
  // is not followed by a slash.
  return token == 0 || (token < entry.size() && entry[token] != '/');
}

// Replaces the token wherever it stands, not just at the start, and copies any other '$' as it is.
// With origin /opt/app/bin, "$ORIGIN/../lib" becomes "/opt/app/bin/../lib"; the ".." is not
// resolved.
std::filesystem::path expand_origin(const std::string& entry, const std::filesystem::path& origin) {
  std::string out;
  for (std::size_t at = 0; at < entry.size();) {
    if (entry[at] == '$') {
      if (const auto token = origin_token(entry, at)) {
        out += origin.string();
        at += token;
        continue;
      }
    }
    out += entry[at++];
  }
  return out;
}

}  // namespace elf
