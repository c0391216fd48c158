/*
 * Swaps the resolver file for a generated one and later puts back what was there: a regular file,
 * a symbolic link or no file. The marker on the first line tells which file is in place: write
 * saves the original only when the marker is absent, and clear and recover restore only when it is
 * present. The saved folder records the original under one of three names, one for each of those
 * cases. A restore drops that record only once the target is back.
 */
#include "host/dns/resolv_conf_writer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include "lib/files/files.h"

namespace orvane::host {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kMaxResolvConf = 64 * 1024;
constexpr const char* kSavedFile = "resolv.conf.saved";
constexpr const char* kSavedLink = "resolv.conf.saved-link";
constexpr const char* kSavedAbsent = "resolv.conf.saved-absent";

DnsWriterError io(std::string step, int err) {
  return DnsWriterError{DnsWriterError::Kind::Io, std::move(step), err};
}

// An error without an errno becomes EIO, since message() would otherwise follow "failed" with the
// system's text for success.
DnsWriterError from_files(std::string step, const files::Error& e) {
  return io(std::move(step), e.sys_errno != 0 ? e.sys_errno : EIO);
}

bool is_address(const std::string& text) {
  unsigned char buf[16];
  return text.find('%') == std::string::npos &&
         (::inet_pton(AF_INET, text.c_str(), buf) == 1 || ::inet_pton(AF_INET6, text.c_str(), buf) == 1);
}

// The allowed characters leave out spaces and newlines, so a domain can neither split into two
// entries on the search line nor start a line of its own. The cast matters because isalnum is
// undefined for negative char values.
bool is_domain(const std::string& text) {
  if (text.empty() || text.size() > 253) return false;
  for (char c : text)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_'))
      return false;
  return true;
}

// Replaces `target` with a symbolic link to `link_target`, atomically.
tl::expected<void, DnsWriterError> place_link(const fs::path& target, const fs::path& link_target) {
  fs::path temp = target;
  // The temporary link sits beside the target because rename cannot cross file systems. A leftover
  // from an interrupted run is removed first, as symlink refuses a name that exists.
  temp += ".orvane-link";
  ::unlink(temp.c_str());
  if (::symlink(link_target.c_str(), temp.c_str()) != 0) return tl::unexpected(io("link", errno));
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    // The unlink below may overwrite errno, so the rename's error is kept first.
    int err = errno;
    ::unlink(temp.c_str());
    return tl::unexpected(io("rename link", err));
  }
  return {};
}

std::optional<fs::path> read_link(const fs::path& path) {
  char buf[4096];
  ssize_t n = ::readlink(path.c_str(), buf, sizeof buf);
  // readlink cuts a long target without an error, so a full buffer is treated as too long: 4095
  // bytes pass, 4096 do not. It also adds no terminator, hence the explicit length.
  if (n < 0 || static_cast<std::size_t>(n) >= sizeof buf) return std::nullopt;
  return fs::path(std::string(buf, static_cast<std::size_t>(n)));
}

// Reads through links, capped: the target of a link may be a file we never wrote.
tl::expected<std::string, DnsWriterError> read_followed(const fs::path& path) {
  // Without O_NONBLOCK, opening a FIFO would wait for a writer before the check for a regular file
  // could refuse it.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return tl::unexpected(io("open", errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return tl::unexpected(io("stat", EINVAL));
  }
  std::string text;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
    // Checked after each chunk, so the text never grows more than one 4096-byte buffer past the
    // cap.
    if (text.size() > kMaxResolvConf) {
      ::close(fd);
      return tl::unexpected(io("read", EFBIG));
    }
  }
  ::close(fd);
  return text;
}

}  // namespace

std::string DnsWriterError::message() const {
  switch (kind) {
    case Kind::InvalidSettings: return "tunnel DNS settings rejected: " + step;
    case Kind::NoSavedCopy: return "tunnel DNS is in place but the host's resolver file was not saved";
    case Kind::Io: break;
  }
  return "resolver file " + step + " failed: " + std::strerror(sys_errno);
}

// The marker must be the whole first line: the same words with more text after them on that line
// do not count. A shorter text simply compares unequal, because substr clamps its length.
bool is_marked_resolv_conf(std::string_view text) {
  return text.substr(0, ResolvConfWriter::kMarker.size()) == ResolvConfWriter::kMarker &&
         (text.size() == ResolvConfWriter::kMarker.size() ||
          text[ResolvConfWriter::kMarker.size()] == '\n');
}

ResolvConfWriter::Paths ResolvConfWriter::Paths::for_roots(const HostRoots& roots,
                                                           const std::string& netns) {
  Paths paths;
  paths.target = netns.empty() ? fs::path("/etc/resolv.conf")
                               : fs::path("/etc/netns") / netns / "resolv.conf";
  paths.saved_dir = roots.state / "dns";
  return paths;
}

std::optional<std::string> own_netns_name() {
  struct stat self {};
  // A network namespace belongs to a thread, so the calling thread's entry is read, not the
  // process's. Two names mean the same namespace when both inode and device match.
  if (::stat("/proc/thread-self/ns/net", &self) != 0) return std::nullopt;
  // The first process's namespace is the host's, whatever names it may also have been given.
  struct stat host {};
  if (::stat("/proc/1/ns/net", &host) == 0 && host.st_ino == self.st_ino &&
      host.st_dev == self.st_dev)
    return std::nullopt;
  std::error_code ec;
  std::size_t seen = 0;
  for (auto it = fs::directory_iterator("/run/netns", ec);
       !ec && it != fs::directory_iterator() && seen < 4096; it.increment(ec), ++seen) {
    struct stat named {};
    if (::stat(it->path().c_str(), &named) == 0 && named.st_ino == self.st_ino &&
        named.st_dev == self.st_dev)
      return it->path().filename().string();
  }
  return std::nullopt;
}

std::optional<ResolvConfWriter::Paths> ResolvConfWriter::Paths::for_process(
    const HostRoots& roots) {
  auto name = own_netns_name();
  // No name covers the host's own namespace as well as one not found under /run/netns; both use
  // the host's file.
  if (!name) return for_roots(roots);
  std::error_code ec;
  if (!fs::is_directory(fs::path("/etc/netns") / *name, ec)) return std::nullopt;
  return for_roots(roots, *name);
}

// Server A with domains x and y gives the marker line, "nameserver A" and "search x y". One bad
// entry rejects the whole settings, so a partial file is never returned.
tl::expected<std::string, DnsWriterError> ResolvConfWriter::render(
    const ResolverSettings& settings) {
  if (settings.servers.empty())
    return tl::unexpected(DnsWriterError{DnsWriterError::Kind::InvalidSettings, "no servers", 0});
  std::string text(kMarker);
  text += '\n';
  for (const auto& server : settings.servers) {
    if (!is_address(server))
      return tl::unexpected(
          DnsWriterError{DnsWriterError::Kind::InvalidSettings, "server is not an address", 0});
    text += "nameserver " + server + "\n";
  }
  if (!settings.search_domains.empty()) {
    text += "search";
    for (const auto& domain : settings.search_domains) {
      if (!is_domain(domain))
        return tl::unexpected(DnsWriterError{DnsWriterError::Kind::InvalidSettings,
                                             "search domain is not a domain name", 0});
      text += " " + domain;
    }
    text += "\n";
  }
  return text;
}

// A target that is missing or cannot be read counts as not ours.
bool ResolvConfWriter::in_place() const {
  auto text = files::read_capped(paths_.target, kMaxResolvConf);
  return text && is_marked_resolv_conf(*text);
}

void ResolvConfWriter::forget_saved() const {
  for (const char* name : {kSavedFile, kSavedLink, kSavedAbsent})
    ::unlink((paths_.saved_dir / name).c_str());
}

tl::expected<void, DnsWriterError> ResolvConfWriter::save_original() {
  if (auto made = files::create_directories(paths_.saved_dir, 0700); !made)
    return tl::unexpected(from_files("create saved folder", made.error()));
  // Older records go first. restore_original looks for a link before a file, so a stale saved link
  // would win over the regular file saved now.
  forget_saved();
  struct stat st {};
  if (::lstat(paths_.target.c_str(), &st) != 0) {
    if (errno != ENOENT) return tl::unexpected(io("stat", errno));
    // An empty file under its own name records that there was no target, which lets a restore tell
    // this from a lost copy.
    if (auto w = files::write_atomic(paths_.saved_dir / kSavedAbsent, std::string_view{}); !w)
      return tl::unexpected(from_files("save", w.error()));
    return {};
  }
  // lstat describes the link itself, so the link is saved as a link and the file it points to is
  // left alone.
  if (S_ISLNK(st.st_mode)) {
    auto link = read_link(paths_.target);
    if (!link) return tl::unexpected(io("read link", errno != 0 ? errno : ENAMETOOLONG));
    return place_link(paths_.saved_dir / kSavedLink, *link);
  }
  if (!S_ISREG(st.st_mode)) return tl::unexpected(io("stat", EINVAL));
  auto text = files::read_capped(paths_.target, kMaxResolvConf);
  if (!text) return tl::unexpected(from_files("read", text.error()));
  // The copy keeps the host file's mode, which the restore gives back.
  if (auto w = files::write_atomic(paths_.saved_dir / kSavedFile, *text, st.st_mode & 07777); !w)
    return tl::unexpected(from_files("save", w.error()));
  return {};
}

tl::expected<void, DnsWriterError> ResolvConfWriter::restore_original() {
  struct stat st {};
  auto saved_file = paths_.saved_dir / kSavedFile;
  auto saved_link = paths_.saved_dir / kSavedLink;
  // Each lstat refills st, so by the time a regular copy is written back, st holds that copy's
  // mode and the target gets the host file's permissions again.
  if (::lstat(saved_link.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    auto link = read_link(saved_link);
    if (!link) return tl::unexpected(io("read saved link", EINVAL));
    if (auto placed = place_link(paths_.target, *link); !placed) return placed;
  } else if (::lstat(saved_file.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    auto text = files::read_capped(saved_file, kMaxResolvConf);
    if (!text) return tl::unexpected(from_files("read saved copy", text.error()));
    if (auto w = files::write_atomic(paths_.target, *text, st.st_mode & 07777); !w)
      return tl::unexpected(from_files("restore", w.error()));
  } else if (::lstat((paths_.saved_dir / kSavedAbsent).c_str(), &st) == 0) {
    if (::unlink(paths_.target.c_str()) != 0 && errno != ENOENT)
      return tl::unexpected(io("remove", errno));
  } else {
    return tl::unexpected(DnsWriterError{DnsWriterError::Kind::NoSavedCopy, "restore", 0});
  }
  // Reached only after the target was restored. An earlier failure returns with the records
  // intact, so a later clear or recover can try again.
  forget_saved();
  return {};
}

tl::expected<void, DnsWriterError> ResolvConfWriter::recover() {
  // The lock needs a name: an unnamed result would be destroyed at the end of this statement,
  // before the check and the restore.
  auto lock = files::lock_path(paths_.target);
  if (!in_place()) {
    // Saved copies beside an unmarked file are from a write that never replaced it.
    forget_saved();
    return {};
  }
  return restore_original();
}

tl::expected<void, DnsWriterError> ResolvConfWriter::write(const ResolverSettings& settings) {
  // Rendering comes before the lock and the save, so rejected settings change nothing on disk.
  auto text = render(settings);
  if (!text) return tl::unexpected(text.error());
  auto lock = files::lock_path(paths_.target);
  // The host's file is saved before ours replaces it; a re-write keeps the first save.
  if (!in_place())
    if (auto saved = save_original(); !saved) return saved;
  // Mode 0644 because programs of other users read this file for their own lookups.
  if (auto w = files::write_atomic(paths_.target, *text, 0644); !w)
    return tl::unexpected(from_files("write", w.error()));
  return {};
}

tl::expected<void, DnsWriterError> ResolvConfWriter::clear() {
  auto lock = files::lock_path(paths_.target);
  // An unmarked target is left as it is, even if another program replaced ours; saved records then
  // stay until the next write or recover.
  if (!in_place()) return {};
  return restore_original();
}

tl::expected<std::string, DnsWriterError> ResolvConfWriter::saved_text() const {
  struct stat st {};
  if (::lstat((paths_.saved_dir / kSavedLink).c_str(), &st) == 0) {
    auto link = read_link(paths_.saved_dir / kSavedLink);
    if (!link) return tl::unexpected(io("read saved link", EINVAL));
    // A relative link is relative to the folder of the file it stood for.
    fs::path resolved = link->is_absolute() ? *link : paths_.target.parent_path() / *link;
    // A saved link "../run/r" for /etc/resolv.conf is read as /etc/../run/r; taken from the saved
    // folder it would name another file.
    return read_followed(resolved);
  }
  auto text = files::read_capped(paths_.saved_dir / kSavedFile, kMaxResolvConf);
  if (text) return *text;
  // A host that had no resolver file gives an empty text, not an error, and nameservers then finds
  // no servers in it.
  if (::lstat((paths_.saved_dir / kSavedAbsent).c_str(), &st) == 0) return std::string();
  return tl::unexpected(DnsWriterError{DnsWriterError::Kind::NoSavedCopy, "read", 0});
}

}  // namespace orvane::host
