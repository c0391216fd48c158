/*
 * Turns a control URL into socket addresses by asking the host's own DNS servers.
 * resolve_control_endpoints drives the rest: it splits the URL, builds a resolver whose sockets
 * pass through the caller's hook, looks the host up under an absolute deadline and gives each
 * address found the URL's port. Failures inside the lookup collapse into an empty list, which
 * becomes one fixed error. record_host_dns_resolve later recognises that error by equality.
 */
#include "core/virarov/session/protected_dns.h"

#include <algorithm>
#include <chrono>

#include "core/virarov/session/endpoints.h"
#include "lib/async/time.h"

namespace orvane::virarov::session {
namespace {

// The mask keeps the top four bits, so first octets 224 to 239 match: 239 & 0xf0 is 224, while 240
// stays 240. For IPv6 the first byte alone decides.
bool is_multicast(const IpAddr& ip) {
  if (ip.is_v4()) return (ip.v4_octets()[0] & 0xf0) == 0xe0;
  return ip.v6_octets()[0] == 0xff;
}

IpAddr from_asio(const boost::asio::ip::address& address) {
  if (address.is_v4()) return IpAddr::v4(address.to_v4().to_bytes());
  return IpAddr::v6(address.to_v6().to_bytes());
}

boost::asio::ip::address to_asio(const IpAddr& ip) {
  if (ip.is_v4()) return boost::asio::ip::address_v4(ip.v4_octets());
  return boost::asio::ip::address_v6(ip.v6_octets());
}

}  // namespace

std::vector<IpAddr> sanitize_host_dns(const std::vector<IpAddr>& servers) {
  std::vector<IpAddr> out;
  for (const auto& ip : servers) {
    if (out.size() == kMaxHostDnsServers) break;
    if (ip.is_unspecified() || is_multicast(ip)) continue;
    if (std::find(out.begin(), out.end(), ip) != out.end()) continue;
    out.push_back(ip);
  }
  return out;
}

// The hook holds a share of the platform, which therefore lives as long as some copy of the hook
// does.
ProtectHook platform_protect_hook(std::shared_ptr<model::platform::Platform> platform) {
  return std::make_shared<std::function<bool(std::int32_t)>>(
      [platform = std::move(platform)](std::int32_t fd) { return platform->protect_socket(fd); });
}

tl::expected<void, grpc_transport::ProtectError> PlatformSocketProtector::protect(int descriptor) {
  if (platform_->protect_socket(descriptor)) return {};
  return tl::unexpected(grpc_transport::ProtectError{"platform rejected socket protection"});
}

tl::expected<void, grpc_transport::ProtectError> HookSocketProtector::protect(int descriptor) {
  // A null hook counts as a refusal, so a missing hook never lets a socket through unprotected.
  if (hook_ && (*hook_)(descriptor)) return {};
  return tl::unexpected(grpc_transport::ProtectError{"platform refused DNS socket protection"});
}

std::optional<Resolver> explicit_resolver(const std::vector<IpAddr>& servers, ProtectHook hook,
                                          std::shared_ptr<async::Clock> clock) {
  // There is no fallback to other servers: without a resolver, resolve_host_ips can answer address
  // literals only.
  if (servers.empty()) return std::nullopt;
  std::vector<boost::asio::ip::address> list;
  // Takes the first four as given, without the filtering of sanitize_host_dns, so a repeated
  // server uses up a place here.
  for (std::size_t i = 0; i < servers.size() && i < kMaxHostDnsServers; ++i) {
    list.push_back(to_asio(servers[i]));
  }
  auto resolver = Resolver::from_name_servers(
      std::move(list), std::make_shared<HookSocketProtector>(std::move(hook)), std::move(clock));
  if (!resolver) return std::nullopt;
  return std::move(*resolver);
}

async::SteadyTime control_dns_deadline(const async::Clock& clock, async::SteadyTime startup) {
  // With start-up ending in 20 s the lookup gets 5 s; with 2 s left it gets 2 s.
  return std::min(startup, clock.now() + std::chrono::seconds(5));
}

boost::asio::awaitable<std::vector<IpAddr>> resolve_host_ips(const async::Clock& clock,
                                                             async::SteadyTime deadline,
                                                             std::string host,
                                                             std::optional<Resolver> resolver) {
  // Tested before the resolver and the deadline, so a literal succeeds with no DNS servers and
  // even when time has run out.
  if (auto literal = IpAddr::parse(host)) co_return std::vector<IpAddr>{*literal};
  if (!resolver) co_return std::vector<IpAddr>{};
  const auto now = clock.now();
  // The timeout below takes a duration, so a deadline already reached must end here rather than
  // give a zero or negative wait.
  if (now >= deadline) co_return std::vector<IpAddr>{};
  const auto left = deadline - now;
  auto lookup = resolver->resolve(std::move(host), 0);
  auto bounded = async::with_timeout(clock, left, std::move(lookup));
  auto answer = co_await std::move(bounded);
  std::vector<IpAddr> out;
  // The timeout wraps the lookup's own result, so both layers must hold a value before the
  // addresses can be read.
  if (!answer || !*answer) co_return out;
  for (const auto& endpoint : **answer) {
    auto ip = from_asio(endpoint.address());
    if (std::find(out.begin(), out.end(), ip) != out.end()) continue;
    out.push_back(ip);
    if (out.size() == kMaxAddressesPerHost) break;
  }
  co_return out;
}

model::error::Error no_addresses_error() {
  // record_host_dns_resolve compares whole errors with this one, so the lookup's failure must be
  // built here and nowhere else.
  return model::error::Transient{"control endpoint resolution produced no addresses"};
}

boost::asio::awaitable<tl::expected<std::vector<SocketAddr>, model::error::Error>>
resolve_control_endpoints(std::string url, std::vector<IpAddr> host_dns, ProtectHook hook,
                          async::SteadyTime deadline, std::shared_ptr<async::Clock> clock) {
  auto split = connected::https_host_port(url);
  if (!split) {
    co_return tl::unexpected(model::error::Error(
        model::error::Transient{"control endpoint is not a valid HTTPS authority"}));
  }
  // The clock is copied, not moved, because the lookup on the next line still dereferences it.
  auto resolver = explicit_resolver(host_dns, std::move(hook), clock);
  auto lookup = resolve_host_ips(*clock, deadline, split->host, std::move(resolver));
  auto ips = co_await std::move(lookup);
  if (ips.empty()) co_return tl::unexpected(no_addresses_error());
  std::vector<SocketAddr> out;
  out.reserve(ips.size());
  for (const auto& ip : ips) out.push_back(SocketAddr{ip, split->port});
  co_return out;
}

std::vector<std::string> address_texts(const std::vector<IpAddr>& servers) {
  std::vector<std::string> out;
  out.reserve(servers.size());
  for (const auto& ip : servers) out.push_back(ip.to_string());
  return out;
}

void record_host_dns_resolve(
    control::ControlDiagCell& cell, const std::vector<IpAddr>& servers,
    const tl::expected<std::vector<SocketAddr>, model::error::Error>& result) {
  if (result) {
    cell.set_host_dns_resolvers(address_texts(servers));
    cell.mark_host_resolve(false);
    return;
  }
  // A malformed URL gives a different error and leaves the cell as it was; only a lookup without
  // addresses is marked as a failed resolve.
  if (result.error() == no_addresses_error()) cell.mark_host_resolve(true);
}

}  // namespace orvane::virarov::session
