// Tunnel DNS through the system resolver configuration: the host's resolv.conf is saved first
// (a symbolic link is saved as the link), then replaced by a file that starts with a marker; a
// clear puts the host's file back. A marked file found at start-up was left by a crash and is
// restored the same way.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "host/storage/host_roots.h"

namespace orvane::host {

struct ResolverSettings {
  std::vector<std::string> servers;         // IPv4 or IPv6 literals
  std::vector<std::string> search_domains;  // plain domain names
};

struct DnsWriterError {
  enum class Kind {
    InvalidSettings,  // a server or domain the file cannot carry safely
    NoSavedCopy,      // our file is in place but the host's copy is gone
    Io,
  };
  Kind kind = Kind::Io;
  std::string step;  // fixed text naming the failing step, never a path or content
  int sys_errno = 0;
  std::string message() const;
};

class TunnelDnsWriter {
 public:
  virtual ~TunnelDnsWriter() = default;
  // Restores a file left in place by an earlier process.
  virtual tl::expected<void, DnsWriterError> recover() = 0;
  virtual tl::expected<void, DnsWriterError> write(const ResolverSettings& settings) = 0;
  // Restores the host's file; nothing to do when ours is not in place.
  virtual tl::expected<void, DnsWriterError> clear() = 0;
};

class ResolvConfWriter final : public TunnelDnsWriter {
 public:
  static constexpr std::string_view kMarker =
      "# orvane tunnel DNS: the host's file is restored when the tunnel stops";

  struct Paths {
    std::filesystem::path target = "/etc/resolv.conf";
    std::filesystem::path saved_dir = "/var/lib/orvane/dns";
    // The file for a device in network namespace `netns` (empty: the host's own), its saved
    // copy under the state root.
    static Paths for_roots(const HostRoots& roots, const std::string& netns = "");
    // The file this process's name lookups go through: the host's, or in a named network
    // namespace (one of /run/netns) that has a folder of its own under /etc/netns, the
    // namespace's file there. None in a named namespace without one: its processes share the
    // host's file, which the namespace's tunnel must not take over.
    static std::optional<Paths> for_process(const HostRoots& roots);
  };

  explicit ResolvConfWriter(Paths paths) : paths_(std::move(paths)) {}

  tl::expected<void, DnsWriterError> recover() override;
  tl::expected<void, DnsWriterError> write(const ResolverSettings& settings) override;
  tl::expected<void, DnsWriterError> clear() override;

  // Whether the target is our marked file.
  bool in_place() const;
  const Paths& paths() const { return paths_; }
  // The saved host file's text (a saved link is followed), when ours is in place.
  tl::expected<std::string, DnsWriterError> saved_text() const;

  // The file text for `settings`, or InvalidSettings.
  static tl::expected<std::string, DnsWriterError> render(const ResolverSettings& settings);

 private:
  tl::expected<void, DnsWriterError> save_original();
  tl::expected<void, DnsWriterError> restore_original();
  void forget_saved() const;

  Paths paths_;
};

// The name of the calling thread's network namespace under /run/netns, when it has one.
std::optional<std::string> own_netns_name();

// True when `text` starts with the writer's marker line.
bool is_marked_resolv_conf(std::string_view text);

}  // namespace orvane::host
