// The host's own DNS state, as the host DNS controller samples it: the nameservers of the
// host's resolver file (the saved copy while the tunnel's file is in place; resolved's upstream
// file when the host's is resolved's stub) and the one primary physical service they belong to
// (the interface of the main table's default routes). Deciding is a pure function of file texts
// and route facts; reading gathers those.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/dns/resolv_conf_writer.h"
#include "host/netmon/link_facts.h"

namespace orvane::host {

enum class HostDNSError { unreadable, empty, unsupported, tunnel, ambiguous, transitioning };
// The user-facing text; also the error's description.
std::string_view text(HostDNSError error);
// The token the controller's failure lines carry.
std::string_view log_token(HostDNSError error);
std::optional<HostDNSError> host_dns_error_from_text(std::string_view text);

struct HostDNSResolverSnapshot {
  std::vector<std::string> addresses;  // as the file has them, not yet canonical
  std::string network_key;             // empty when the snapshot failed
  std::optional<HostDNSError> failure;
  friend bool operator==(const HostDNSResolverSnapshot&, const HostDNSResolverSnapshot&) = default;
};

struct HostDNSFacts {
  std::optional<std::string> resolv_conf;        // the file in place; none when unreadable
  std::optional<std::string> saved_original;     // the host's saved file, when one exists
  std::optional<std::string> resolved_upstream;  // resolved's upstream file, when it exists
  LinkFacts links;
};

// resolved's stub file names only this resolver.
inline constexpr std::string_view kResolvedStub = "127.0.0.53";

// The nameserver addresses of a resolver file, in order; none when the text is too large.
std::optional<std::vector<std::string>> nameservers(std::string_view text);

HostDNSResolverSnapshot decode_host_dns(const HostDNSFacts& facts);

// Reads the facts for the writer's paths in the calling thread's namespace and decodes them.
// Never fails; a failure is inside the snapshot.
HostDNSResolverSnapshot read_host_dns(
    const ResolvConfWriter::Paths& paths,
    const std::filesystem::path& resolved_upstream = "/run/systemd/resolve/resolv.conf");

}  // namespace orvane::host
