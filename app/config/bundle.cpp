#include "app/config/bundle.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace orvane::app {

extern const std::string_view kCompiledBundleInfo;

namespace {

constexpr std::size_t kMaxBytes = 1 << 20;

std::optional<nlohmann::json> parse_object(const std::string& text) {
  auto parsed = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (parsed.is_discarded() || !parsed.is_object()) return std::nullopt;
  return parsed;
}

// The file's bytes through one descriptor, so that what is checked is what is read. As root the
// file is judged as the VPN configurations are: what another user owns or may write, or a link,
// would choose the management service a root process talks to.
std::optional<std::string> read_checked(const std::filesystem::path& path, std::string& refusal) {
  const bool as_root = ::geteuid() == 0;
  const int fd =
      ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | (as_root ? O_NOFOLLOW : 0));
  if (fd < 0) {
    if (errno == ELOOP) {
      refusal = path.string() +
                " is refused: it is a symbolic link, and this program runs as "
                "root; put the file itself in its place, root's and writable by "
                "root alone";
    }
    return std::nullopt;
  }
  std::optional<std::string> out;
  struct stat st {};
  const bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  if (regular && as_root && st.st_uid != 0) {
    refusal = path.string() + " is refused: it is owned by user " + std::to_string(st.st_uid) +
              ", not root";
  } else if (regular && as_root && (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    refusal = path.string() + " is refused: its group or other users may write it";
  } else if (regular && static_cast<std::uintmax_t>(st.st_size) <= kMaxBytes) {
    std::string bytes(static_cast<std::size_t>(st.st_size) + 1, '\0');
    std::size_t at = 0;
    while (at < bytes.size()) {
      const ssize_t n = ::read(fd, bytes.data() + at, bytes.size() - at);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      at += static_cast<std::size_t>(n);
    }
    if (at <= kMaxBytes) {
      bytes.resize(at);
      out = std::move(bytes);
    }
  }
  ::close(fd);
  if (!refusal.empty()) {
    refusal +=
        ", and this program runs as root; make it root's and writable by root alone (chown "
        "root " +
        path.string() + "; chmod 0644 " + path.string() + ")";
  }
  return out;
}

}  // namespace

Bundle Bundle::main() {
  std::error_code ec;
  const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec) {
    auto installed =
        self.parent_path().parent_path() / "share" / "orvane" / "orvane-bundle-info.json";
    // A link is taken as the file, so that root refuses it rather than passing it over.
    if (std::filesystem::is_regular_file(installed, ec) ||
        std::filesystem::is_symlink(installed, ec)) {
      return Bundle(std::move(installed));
    }
  }
  return ofText(std::string(kCompiledBundleInfo));
}

Bundle Bundle::ofText(std::string text) {
  Bundle bundle{std::filesystem::path()};
  bundle.text_ = std::move(text);
  return bundle;
}

std::optional<nlohmann::json> Bundle::infoDictionary(std::string* refusal) const {
  if (text_) return parse_object(*text_);
  std::string why;
  auto bytes = read_checked(infoFile_, why);
  if (refusal != nullptr) *refusal = why;
  if (!bytes) return std::nullopt;
  return parse_object(*bytes);
}

}  // namespace orvane::app
