#include "core/mgmt_client/auth/port_holder.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "lib/files/fd.h"

namespace orvane::mgmt_client::auth {
namespace {

// Bounds on what one search reads: the tables of a busy host, and a host's processes.
constexpr std::size_t kMaxTableBytes = 64u << 20;
constexpr std::size_t kMaxProcesses = 1u << 20;
constexpr std::size_t kMaxDescriptors = 1u << 22;
constexpr unsigned kListen = 0x0A;
constexpr unsigned kTimeWait = 0x06;

using ::files::Fd;

class Dir {
 public:
  // Takes the descriptor, also when it fails.
  explicit Dir(int fd) : dir_(fd >= 0 ? ::fdopendir(fd) : nullptr) {
    if (fd >= 0 && !dir_) ::close(fd);
  }
  Dir(const Dir&) = delete;
  Dir& operator=(const Dir&) = delete;
  ~Dir() {
    if (dir_) ::closedir(dir_);
  }
  const char* next() {
    if (!dir_) return nullptr;
    const dirent* entry = ::readdir(dir_);
    return entry ? entry->d_name : nullptr;
  }
  int fd() const { return dir_ ? ::dirfd(dir_) : -1; }

 private:
  DIR* dir_;
};

constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// A procfs file, at most `limit` bytes of it; empty when it cannot be read (for a process's
// file: the process ended).
std::string read_at(int dir, const char* name, std::size_t limit) {
  Fd fd(::openat(dir, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  std::string out;
  if (fd.get() < 0) return out;
  std::array<char, 16384> chunk;
  while (out.size() < limit) {
    const ssize_t n = ::read(fd.get(), chunk.data(), std::min(chunk.size(), limit - out.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return {};
    if (n == 0) break;
    out.append(chunk.data(), static_cast<std::size_t>(n));
  }
  return out;
}

template <typename T>
bool parse_number(std::string_view text, T& out, int base) {
  const auto* end = text.data() + text.size();
  auto [at, ec] = std::from_chars(text.data(), end, out, base);
  return ec == std::errc() && at == end && !text.empty();
}

using Words = std::array<std::uint32_t, 4>;

// The kernel prints an address as its 32-bit groups, each as the number it is in memory.
Words words_of(const unsigned char* bytes, std::size_t count) {
  Words out{};
  std::memcpy(out.data(), bytes, count);
  return out;
}

// "0100007F:0CEA" (4 or 16 address bytes as hex groups of 8 digits, then the port).
bool parse_local(std::string_view text, std::size_t groups, Words& address, std::uint16_t& port) {
  if (text.size() != groups * 8 + 5 || text[groups * 8] != ':') return false;
  address = {};
  for (std::size_t i = 0; i < groups; ++i)
    if (!parse_number(text.substr(i * 8, 8), address[i], 16)) return false;
  return parse_number(text.substr(groups * 8 + 1), port, 16);
}

std::vector<std::string_view> fields(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (out.size() < 10) {
    i = line.find_first_not_of(' ', i);
    if (i == std::string_view::npos) break;
    const auto end = std::min(line.find(' ', i), line.size());
    out.push_back(line.substr(i, end - i));
    i = end;
  }
  return out;
}

struct Socket {
  unsigned state = 0;
  std::uint32_t uid = 0;
  std::uint64_t inode = 0;
};

// The sockets of one table bound to `port` on one of `addresses`, in the table's order.
void collect(const std::string& table, std::size_t groups, const std::vector<Words>& addresses,
             std::uint16_t port, std::vector<Socket>& out) {
  std::string_view rest(table);
  bool header = true;
  while (!rest.empty()) {
    const auto end = rest.find('\n');
    // A line cut by the read's bound has no end: it is left out.
    if (end == std::string_view::npos) break;
    const auto line = rest.substr(0, end);
    rest.remove_prefix(end + 1);
    if (std::exchange(header, false)) continue;
    const auto f = fields(line);
    Words local;
    std::uint16_t local_port = 0;
    Socket socket;
    if (f.size() < 10 || !parse_local(f[1], groups, local, local_port) || local_port != port ||
        !parse_number(f[3], socket.state, 16) || !parse_number(f[7], socket.uid, 10) ||
        !parse_number(f[9], socket.inode, 10))
      continue;
    if (socket.state == kTimeWait || socket.inode == 0) continue;
    for (const auto& a : addresses)
      if (a == local) {
        out.push_back(socket);
        break;
      }
  }
}

// Only letters a person can read, never quotes: the name is the program's own choice.
std::string cleaned(std::string_view comm) {
  if (const auto newline = comm.find('\n'); newline != std::string_view::npos)
    comm = comm.substr(0, newline);
  std::string out;
  for (const char c : comm.substr(0, 16))
    out.push_back(c >= 0x20 && c < 0x7f && c != '"' && c != '\\' ? c : '?');
  return out;
}

bool all_digits(const char* name) {
  if (*name == '\0') return false;
  for (; *name; ++name)
    if (*name < '0' || *name > '9') return false;
  return true;
}

// The first process that has socket `inode` open and whose name could still be read.
std::optional<std::pair<std::int32_t, std::string>> program_of(const std::filesystem::path& proc,
                                                               std::uint64_t inode) {
  const std::string link = "socket:[" + std::to_string(inode) + "]";
  Fd root(::open(proc.c_str(), kDirFlags));
  if (root.get() < 0) return std::nullopt;
  Dir processes(::dup(root.get()));
  std::size_t seen_processes = 0;
  std::size_t seen_descriptors = 0;
  std::array<char, 64> target;
  while (const char* name = processes.next()) {
    if (!all_digits(name)) continue;
    if (++seen_processes > kMaxProcesses) break;
    // Everything below is read relative to this one process's folder, so a process that ends
    // and whose number is reused is never named for another's socket.
    Fd process(::openat(root.get(), name, kDirFlags));
    if (process.get() < 0) continue;
    Dir descriptors(::openat(process.get(), "fd", kDirFlags));
    bool holds = false;
    while (const char* fd = descriptors.next()) {
      if (++seen_descriptors > kMaxDescriptors) return std::nullopt;
      const ssize_t n = ::readlinkat(descriptors.fd(), fd, target.data(), target.size());
      if (n > 0 && std::string_view(target.data(), static_cast<std::size_t>(n)) == link) {
        holds = true;
        break;
      }
    }
    if (!holds) continue;
    const std::string comm = read_at(process.get(), "comm", 64);
    std::int32_t pid = 0;
    if (comm.empty() || !parse_number(std::string_view(name), pid, 10)) continue;
    return std::make_pair(pid, cleaned(comm));
  }
  return std::nullopt;
}

}  // namespace

std::optional<PortHolder> find_port_holder(const boost::asio::ip::address& address,
                                           std::uint16_t port, const std::filesystem::path& proc) {
  static constexpr unsigned char kZero[16] = {};
  const auto table = [&](const char* name) {
    for (const char* base : {"thread-self/net/", "net/"}) {
      Fd dir(::open((proc / base).c_str(), kDirFlags & ~O_NOFOLLOW));
      if (dir.get() < 0) continue;
      return read_at(dir.get(), name, kMaxTableBytes);
    }
    return std::string();
  };
  std::vector<Socket> sockets;
  if (address.is_v4()) {
    const auto bytes = address.to_v4().to_bytes();
    collect(table("tcp"), 1, {words_of(bytes.data(), 4), words_of(kZero, 4)}, port, sockets);
    // An IPv6 socket on the wildcard takes IPv4 too unless it is IPv6 only, which the table
    // does not show.
    std::array<unsigned char, 16> mapped{};
    mapped[10] = mapped[11] = 0xff;
    std::memcpy(&mapped[12], bytes.data(), 4);
    collect(table("tcp6"), 4, {words_of(mapped.data(), 16), words_of(kZero, 16)}, port, sockets);
  } else {
    const auto bytes = address.to_v6().to_bytes();
    collect(table("tcp6"), 4, {words_of(bytes.data(), 16), words_of(kZero, 16)}, port, sockets);
  }
  const Socket* chosen = nullptr;
  for (const auto& s : sockets)
    if (!chosen || (s.state == kListen && chosen->state != kListen)) chosen = &s;
  if (!chosen) return std::nullopt;
  PortHolder holder{chosen->uid, {}, 0};
  if (auto program = program_of(proc, chosen->inode)) {
    holder.pid = program->first;
    holder.program = std::move(program->second);
  }
  return holder;
}

}  // namespace orvane::mgmt_client::auth
