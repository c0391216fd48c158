#include "core/grpc_transport/protected_dns.h"

#include <ares.h>
#include <arpa/inet.h>
#include <arpa/nameser.h>

#include <array>
#include <fstream>
#include <mutex>
#include <shared_mutex>
#include <sstream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace orvane::grpc_transport {

namespace asio = boost::asio;
using asio::ip::address;

std::string_view to_string(ProtectedDnsError error) {
  switch (error) {
    case ProtectedDnsError::SystemConfigurationUnavailable:
      return "system DNS configuration is unavailable";
    case ProtectedDnsError::InvalidServerConfiguration:
      return "protected DNS server configuration is invalid";
    case ProtectedDnsError::ResolverInitialization:
      return "protected DNS resolver initialization failed";
    case ProtectedDnsError::LookupFailed:
      return "protected DNS lookup failed";
    case ProtectedDnsError::NoAddresses:
      return "protected DNS lookup returned no addresses";
  }
  return {};
}

int ProtectedRuntimeProvider::configure_socket(int descriptor) const {
  return protector_->protect(descriptor) ? 0 : -1;
}

namespace {

constexpr std::uint16_t kDnsPort = 53;
constexpr std::size_t kMaxHostLength = 253 + 1;

std::optional<address> parse_numeric(std::string_view text) {
  if (text.empty() || text.find_first_of("%[] \t") != std::string_view::npos) return std::nullopt;
  boost::system::error_code ec;
  auto a = asio::ip::make_address(std::string(text), ec);
  if (ec) return std::nullopt;
  return a;
}

void library_init() {
  static const int status = ares_library_init(ARES_LIB_INIT_ALL);
  (void)status;
}

// One record family's outcome.
struct FamilyResult {
  bool done = false;
  int status = ARES_SUCCESS;
  std::vector<address> addresses;
};

struct Lookup {
  FamilyResult v4, v6;
};

void on_a(void* arg, int status, int, unsigned char* abuf, int alen) {
  auto* r = static_cast<FamilyResult*>(arg);
  r->done = true;
  r->status = status;
  if (status != ARES_SUCCESS) return;
  std::array<ares_addrttl, 64> records{};
  int n = static_cast<int>(records.size());
  r->status = ares_parse_a_reply(abuf, alen, nullptr, records.data(), &n);
  if (r->status != ARES_SUCCESS) return;
  for (int i = 0; i < n; ++i) {
    asio::ip::address_v4::bytes_type b;
    std::memcpy(b.data(), &records[i].ipaddr, 4);
    r->addresses.emplace_back(asio::ip::address_v4(b));
  }
}

void on_aaaa(void* arg, int status, int, unsigned char* abuf, int alen) {
  auto* r = static_cast<FamilyResult*>(arg);
  r->done = true;
  r->status = status;
  if (status != ARES_SUCCESS) return;
  std::array<ares_addr6ttl, 64> records{};
  int n = static_cast<int>(records.size());
  r->status = ares_parse_aaaa_reply(abuf, alen, nullptr, records.data(), &n);
  if (r->status != ARES_SUCCESS) return;
  for (int i = 0; i < n; ++i) {
    asio::ip::address_v6::bytes_type b;
    std::memcpy(b.data(), &records[i].ip6addr, 16);
    r->addresses.emplace_back(asio::ip::address_v6(b));
  }
}

int configure_callback(ares_socket_t fd, int, void* data) {
  return static_cast<const ProtectedRuntimeProvider*>(data)->configure_socket(fd);
}

// Owns one c-ares channel for one lookup; destroying it ends every exchange still running.
struct AresChannel {
  ares_channel channel = nullptr;
  ~AresChannel() {
    if (channel) ares_destroy(channel);
  }
};

// Drives the channel until both queries completed: waits for readiness of the library's sockets
// or for its next time-out, then lets it process.
asio::awaitable<void> drive(ares_channel channel, const Lookup& lookup) {
  auto ex = co_await asio::this_coro::executor;
  // Shared with the readiness handlers, which may still be queued when a round ends.
  auto wake = std::make_shared<asio::steady_timer>(ex);
  while (!(lookup.v4.done && lookup.v6.done)) {
    std::array<ares_socket_t, ARES_GETSOCK_MAXNUM> socks{};
    const int mask = ares_getsock(channel, socks.data(), static_cast<int>(socks.size()));
    struct Watch {
      ares_socket_t fd;
      std::unique_ptr<asio::posix::stream_descriptor> d;
      std::shared_ptr<int> ready = std::make_shared<int>(0);
    };
    std::vector<Watch> watches;
    for (int i = 0; i < ARES_GETSOCK_MAXNUM; ++i) {
      const bool r = ARES_GETSOCK_READABLE(mask, i);
      const bool w = ARES_GETSOCK_WRITABLE(mask, i);
      if (!r && !w) continue;
      Watch watch{socks[i], std::make_unique<asio::posix::stream_descriptor>(ex, socks[i])};
      auto ready = watch.ready;
      auto timer = wake;
      if (r) {
        watch.d->async_wait(asio::posix::descriptor_base::wait_read,
                            [ready, timer](boost::system::error_code ec) {
                              if (!ec) {
                                *ready |= 1;
                                timer->cancel();
                              }
                            });
      }
      if (w) {
        watch.d->async_wait(asio::posix::descriptor_base::wait_write,
                            [ready, timer](boost::system::error_code ec) {
                              if (!ec) {
                                *ready |= 2;
                                timer->cancel();
                              }
                            });
      }
      watches.push_back(std::move(watch));
    }
    timeval tv{};
    timeval* limit = ares_timeout(channel, nullptr, &tv);
    wake->expires_after(limit ? std::chrono::seconds(limit->tv_sec) +
                                    std::chrono::microseconds(limit->tv_usec)
                              : std::chrono::seconds(1));
    boost::system::error_code ec;
    co_await wake->async_wait(asio::redirect_error(asio::use_awaitable, ec));
    bool any = false;
    for (auto& watch : watches) {
      // The library owns its sockets: stop watching without closing them.
      watch.d->cancel(ec);
      watch.d->release();
    }
    for (auto& watch : watches) {
      if (*watch.ready == 0) continue;
      any = true;
      ares_process_fd(channel, (*watch.ready & 1) ? watch.fd : ARES_SOCKET_BAD,
                      (*watch.ready & 2) ? watch.fd : ARES_SOCKET_BAD);
    }
    if (!any) ares_process_fd(channel, ARES_SOCKET_BAD, ARES_SOCKET_BAD);
  }
}

std::string trim(std::string s) {
  const auto b = s.find_first_not_of(" \t\r");
  if (b == std::string::npos) return {};
  return s.substr(b, s.find_last_not_of(" \t\r") - b + 1);
}

}  // namespace

tl::expected<ProtectedResolver, ProtectedDnsError> ProtectedResolver::from_name_servers(
    std::vector<address> servers, SharedProtector protector) {
  if (servers.empty()) return tl::unexpected(ProtectedDnsError::SystemConfigurationUnavailable);
  Config config;
  config.servers = std::move(servers);
  return ProtectedResolver(std::move(config), std::move(protector));
}

tl::expected<ProtectedResolver, ProtectedDnsError> ProtectedResolver::from_system_config(
    SharedProtector protector, std::string resolv_conf) {
  std::ifstream in(resolv_conf);
  if (!in) return tl::unexpected(ProtectedDnsError::SystemConfigurationUnavailable);
  Config config;
  std::string line;
  std::size_t lines = 0;
  while (std::getline(in, line) && ++lines < 1024) {
    line = trim(line.substr(0, line.find_first_of("#;")));
    std::istringstream words(line);
    std::string keyword;
    words >> keyword;
    if (keyword == "nameserver") {
      std::string value;
      words >> value;
      if (auto a = parse_numeric(value); a && config.servers.size() < 16)
        config.servers.push_back(*a);
    } else if (keyword == "search" || keyword == "domain") {
      config.search.clear();
      for (std::string d; words >> d && config.search.size() < 6;) config.search.push_back(d);
    } else if (keyword == "options") {
      for (std::string o; words >> o;) {
        auto colon = o.find(':');
        if (colon == std::string::npos) continue;
        int value = std::atoi(o.c_str() + colon + 1);
        auto name = o.substr(0, colon);
        if (name == "ndots") config.ndots = std::clamp(value, 0, 15);
        if (name == "timeout") config.timeout_ms = std::clamp(value, 1, 30) * 1000;
        if (name == "attempts") config.attempts = std::clamp(value, 1, 5);
      }
    }
  }
  // Without servers the library would silently ask the loopback address.
  if (config.servers.empty())
    return tl::unexpected(ProtectedDnsError::SystemConfigurationUnavailable);
  return ProtectedResolver(std::move(config), std::move(protector));
}

asio::awaitable<tl::expected<std::vector<Endpoint>, ProtectedDnsError>> ProtectedResolver::resolve(
    std::string host, std::uint16_t port) const {
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  co_return co_await asio::co_spawn(
      strand, lookup_on_strand(config_, provider_, std::move(host), port), asio::use_awaitable);
}

asio::awaitable<tl::expected<std::vector<Endpoint>, ProtectedDnsError>>
ProtectedResolver::lookup_on_strand(Config config,
                                    std::shared_ptr<ProtectedRuntimeProvider> provider,
                                    std::string host, std::uint16_t port) {
  if (auto literal = parse_numeric(host)) co_return std::vector<Endpoint>{Endpoint(*literal, port)};
  if (host.empty() || host.size() > kMaxHostLength || host.find('\0') != std::string::npos) {
    co_return tl::unexpected(ProtectedDnsError::LookupFailed);
  }
  library_init();

  ares_options options{};
  int mask = ARES_OPT_LOOKUPS | ARES_OPT_DOMAINS;
  std::string lookups = "b";  // DNS only, never the hosts file
  options.lookups = lookups.data();
  std::vector<char*> domains;
  for (const auto& d : config.search) domains.push_back(const_cast<char*>(d.c_str()));
  options.domains = domains.data();
  options.ndomains = static_cast<int>(domains.size());
  if (config.ndots) {
    options.ndots = *config.ndots;
    mask |= ARES_OPT_NDOTS;
  }
  if (config.timeout_ms) {
    options.timeout = *config.timeout_ms;
    mask |= ARES_OPT_TIMEOUTMS;
  }
  if (config.attempts) {
    options.tries = *config.attempts;
    mask |= ARES_OPT_TRIES;
  }
  Lookup lookup;  // outlives the channel: destruction completes its callbacks
  AresChannel owner;
  if (ares_init_options(&owner.channel, &options, mask) != ARES_SUCCESS) {
    co_return tl::unexpected(ProtectedDnsError::ResolverInitialization);
  }
  std::vector<ares_addr_port_node> nodes(config.servers.size());
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    const auto& a = config.servers[i];
    nodes[i].next = i + 1 < nodes.size() ? &nodes[i + 1] : nullptr;
    nodes[i].udp_port = kDnsPort;
    nodes[i].tcp_port = kDnsPort;
    if (a.is_v4()) {
      nodes[i].family = AF_INET;
      auto b = a.to_v4().to_bytes();
      std::memcpy(&nodes[i].addr.addr4, b.data(), 4);
    } else {
      nodes[i].family = AF_INET6;
      auto b = a.to_v6().to_bytes();
      std::memcpy(&nodes[i].addr.addr6, b.data(), 16);
    }
  }
  if (ares_set_servers_ports(owner.channel, nodes.data()) != ARES_SUCCESS) {
    co_return tl::unexpected(ProtectedDnsError::ResolverInitialization);
  }
  ares_set_socket_configure_callback(owner.channel, &configure_callback,
                                     const_cast<ProtectedRuntimeProvider*>(provider.get()));

  ares_search(owner.channel, host.c_str(), ns_c_in, ns_t_a, &on_a, &lookup.v4);
  ares_search(owner.channel, host.c_str(), ns_c_in, ns_t_aaaa, &on_aaaa, &lookup.v6);
  co_await drive(owner.channel, lookup);

  std::vector<Endpoint> out;
  for (const auto& a : lookup.v4.addresses) out.emplace_back(a, port);
  for (const auto& a : lookup.v6.addresses) out.emplace_back(a, port);
  if (!out.empty()) co_return out;
  auto no_data = [](const FamilyResult& r) {
    return r.status == ARES_SUCCESS || r.status == ARES_ENODATA;
  };
  if (no_data(lookup.v4) && no_data(lookup.v6))
    co_return tl::unexpected(ProtectedDnsError::NoAddresses);
  co_return tl::unexpected(ProtectedDnsError::LookupFailed);
}

struct ProtectedDnsSource::State {
  mutable std::shared_mutex mutex;
  bool poisoned = false;
  std::optional<ServerList> servers;
  std::string system_config_path = "/etc/resolv.conf";
};

tl::expected<ProtectedDnsSource, ProtectedDnsError> ProtectedDnsSource::create(
    const std::vector<std::string>& servers) {
  auto state = std::make_shared<State>();
  if (!servers.empty()) {
    std::vector<address> parsed;
    for (const auto& text : servers) {
      auto a = parse_numeric(text);
      if (!a) return tl::unexpected(ProtectedDnsError::InvalidServerConfiguration);
      parsed.push_back(*a);
    }
    state->servers = std::make_shared<const std::vector<address>>(std::move(parsed));
  }
  return ProtectedDnsSource(std::move(state));
}

tl::expected<void, ProtectedDnsError> ProtectedDnsSource::update_name_servers(
    std::vector<address> servers) {
  if (servers.empty()) return tl::unexpected(ProtectedDnsError::InvalidServerConfiguration);
  auto list = std::make_shared<const std::vector<address>>(std::move(servers));
  std::unique_lock lock(state_->mutex);
  if (state_->poisoned) return tl::unexpected(ProtectedDnsError::ResolverInitialization);
  state_->servers = std::move(list);
  return {};
}

tl::expected<std::optional<ServerList>, ProtectedDnsError> ProtectedDnsSource::snapshot() const {
  std::shared_lock lock(state_->mutex);
  if (state_->poisoned) return tl::unexpected(ProtectedDnsError::ResolverInitialization);
  return state_->servers;
}

void ProtectedDnsSource::poison() {
  std::unique_lock lock(state_->mutex);
  state_->poisoned = true;
}

void ProtectedDnsSource::set_system_config_path(std::string path) {
  std::unique_lock lock(state_->mutex);
  state_->system_config_path = std::move(path);
}

std::string ProtectedDnsSource::debug() const {
  std::shared_lock lock(state_->mutex);
  if (state_->poisoned) return "ProtectedDnsSource { configuration: \"unavailable\" }";
  if (!state_->servers) return "ProtectedDnsSource { explicit_server_count: None }";
  return "ProtectedDnsSource { explicit_server_count: Some(" +
         std::to_string((*state_->servers)->size()) + ") }";
}

asio::awaitable<tl::expected<std::vector<Endpoint>, ProtectedDnsError>> ProtectedDnsSource::resolve(
    std::string host, std::uint16_t port, SharedProtector protector) const {
  if (auto literal = parse_numeric(host)) co_return std::vector<Endpoint>{Endpoint(*literal, port)};
  auto snap = snapshot();
  if (!snap) co_return tl::unexpected(snap.error());
  std::string path;
  {
    std::shared_lock lock(state_->mutex);
    path = state_->system_config_path;
  }
  auto resolver = *snap ? ProtectedResolver::from_name_servers(***snap, std::move(protector))
                        : ProtectedResolver::from_system_config(std::move(protector), path);
  if (!resolver) co_return tl::unexpected(resolver.error());
  co_return co_await resolver->resolve(std::move(host), port);
}

}  // namespace orvane::grpc_transport
