#include "host/tunnel/tunnel_settings.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/fib_rules.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <future>
#include <set>

#include "host/netmon/path_monitor.h"
#include "host/netmon/rtnetlink.h"
#include "lib/async/thread_name.h"

namespace orvane::host {
namespace {

constexpr std::uint32_t kTunQueueLength = 10000;

// UDP segmentation offload (Linux 6.2 on); older headers lack the flags.
#ifndef TUN_F_USO4
#define TUN_F_USO4 0x20
#endif
#ifndef TUN_F_USO6
#define TUN_F_USO6 0x40
#endif

// Checksums and TCP and UDP segmentation left to the data plane, so the kernel hands it 64 KB
// super-packets and takes coalesced ones. With TSO_ECN a super-packet whose first segment carries
// CWR comes whole too (marked in the virtio-net header), instead of being cut by the kernel
// first: the data plane's segmenter keeps CWR on the first segment only, as the kernel does. A
// kernel without UDP segmentation refuses the whole set, so TCP alone is asked next; one that
// refuses that too keeps sending plain packets (with an empty virtio-net header).
void enable_offloads(int fd) {
  constexpr unsigned kTcp = TUN_F_CSUM | TUN_F_TSO4 | TUN_F_TSO6 | TUN_F_TSO_ECN;
  if (::ioctl(fd, TUNSETOFFLOAD, kTcp | TUN_F_USO4 | TUN_F_USO6) == 0) return;
  (void)::ioctl(fd, TUNSETOFFLOAD, kTcp);
}

struct Prefix {
  int family = AF_INET;
  std::array<std::uint8_t, 16> bytes{};
  int length = 0;
  std::size_t size() const { return family == AF_INET ? 4 : 16; }
  auto operator<=>(const Prefix&) const = default;
};

struct Plan {
  std::set<Prefix> addresses;
  std::set<Prefix> routes;
  std::set<Prefix> resolved;
  std::optional<int> mtu;
  std::optional<ResolverSettings> dns;
};

TunnelError invalid(std::string detail) {
  return TunnelError{TunnelError::Kind::InvalidSettings, std::move(detail)};
}

TunnelError system_error(const std::string& step, int err) {
  return TunnelError{TunnelError::Kind::System, step + ": " + std::strerror(err)};
}

std::optional<Prefix> parse(int family, const std::string& text, int length) {
  Prefix p;
  p.family = family;
  int max = family == AF_INET ? 32 : 128;
  if (length < 0 || length > max || text.find('%') != std::string::npos) return std::nullopt;
  if (::inet_pton(family, text.c_str(), p.bytes.data()) != 1) return std::nullopt;
  p.length = length;
  return p;
}

// The route's network: host bits cleared, as the kernel wants a destination.
Prefix network_of(Prefix p) {
  for (std::size_t i = 0; i < p.size(); ++i) {
    int bits = std::clamp(p.length - static_cast<int>(i) * 8, 0, 8);
    p.bytes[i] &= static_cast<std::uint8_t>(0xff00 >> bits);
  }
  return p;
}

std::optional<int> mask_length(const std::string& mask) {
  in_addr a{};
  if (::inet_pton(AF_INET, mask.c_str(), &a) != 1) return std::nullopt;
  std::uint32_t m = ntohl(a.s_addr);
  int length = 0;
  while (length < 32 && (m & (0x80000000u >> length)) != 0) ++length;
  // Only contiguous masks name a prefix.
  if (length < 32 && (m << length) != 0) return std::nullopt;
  return length;
}

tl::expected<Plan, TunnelError> plan_for(const NetworkSettings& settings) {
  Plan plan;
  if (settings.ipv4) {
    const auto& v4 = *settings.ipv4;
    if (v4.addresses.size() != v4.subnet_masks.size())
      return tl::unexpected(invalid("IPv4 addresses and subnet masks differ in number"));
    for (std::size_t i = 0; i < v4.addresses.size(); ++i) {
      auto length = mask_length(v4.subnet_masks[i]);
      auto p = length ? parse(AF_INET, v4.addresses[i], *length) : std::nullopt;
      if (!p) return tl::unexpected(invalid("IPv4 address or subnet mask is not valid"));
      plan.addresses.insert(*p);
    }
    for (const auto& route : v4.included_routes) {
      auto length = mask_length(route.subnet_mask);
      auto p = length ? parse(AF_INET, route.destination, *length) : std::nullopt;
      if (!p) return tl::unexpected(invalid("IPv4 route is not valid"));
      plan.routes.insert(network_of(*p));
    }
    for (const auto& route : v4.resolved_routes) {
      auto length = mask_length(route.subnet_mask);
      auto p = length ? parse(AF_INET, route.destination, *length) : std::nullopt;
      if (!p) return tl::unexpected(invalid("IPv4 resolved route is not valid"));
      // In the table behind the main one, a default route would outrank the host's own.
      if (p->length == 0) return tl::unexpected(invalid("IPv4 resolved route is a default route"));
      plan.resolved.insert(network_of(*p));
    }
  }
  if (settings.ipv6) {
    const auto& v6 = *settings.ipv6;
    if (v6.addresses.size() != v6.network_prefix_lengths.size())
      return tl::unexpected(invalid("IPv6 addresses and prefix lengths differ in number"));
    for (std::size_t i = 0; i < v6.addresses.size(); ++i) {
      auto p = parse(AF_INET6, v6.addresses[i], v6.network_prefix_lengths[i]);
      if (!p) return tl::unexpected(invalid("IPv6 address or prefix length is not valid"));
      plan.addresses.insert(*p);
    }
    for (const auto& route : v6.included_routes) {
      auto p = parse(AF_INET6, route.destination, route.prefix_length);
      if (!p) return tl::unexpected(invalid("IPv6 route is not valid"));
      plan.routes.insert(network_of(*p));
    }
  }
  if (settings.mtu) {
    if (*settings.mtu < 68 || *settings.mtu > 65535)
      return tl::unexpected(invalid("MTU is outside 68 to 65535"));
    plan.mtu = settings.mtu;
  }
  if (settings.dns && !settings.dns->servers.empty()) {
    ResolverSettings dns{settings.dns->servers, settings.dns->search_domains.value_or(
                                                    std::vector<std::string>{})};
    if (auto text = ResolvConfWriter::render(dns); !text)
      return tl::unexpected(invalid(text.error().message()));
    plan.dns = std::move(dns);
  }
  return plan;
}

rtnl::Message link_message(std::uint32_t index, bool up, std::optional<int> mtu) {
  rtnl::Message m(RTM_NEWLINK, 0);
  auto& info = m.header<ifinfomsg>();
  info.ifi_family = AF_UNSPEC;
  info.ifi_index = static_cast<int>(index);
  info.ifi_flags = up ? IFF_UP : 0;
  info.ifi_change = IFF_UP;
  if (mtu) m.put_u32(IFLA_MTU, static_cast<std::uint32_t>(*mtu));
  // The kernel's queue towards our reader: its default of 500 drops bursts while the data
  // plane is busy sealing.
  if (up) m.put_u32(IFLA_TXQLEN, kTunQueueLength);
  return m;
}

rtnl::Message address_message(bool add, std::uint32_t index, const Prefix& p) {
  rtnl::Message m(add ? RTM_NEWADDR : RTM_DELADDR, add ? NLM_F_CREATE | NLM_F_REPLACE : 0);
  auto& info = m.header<ifaddrmsg>();
  info.ifa_family = static_cast<unsigned char>(p.family);
  info.ifa_prefixlen = static_cast<unsigned char>(p.length);
  info.ifa_scope = RT_SCOPE_UNIVERSE;
  info.ifa_index = index;
  m.put(IFA_LOCAL, p.bytes.data(), p.size());
  m.put(IFA_ADDRESS, p.bytes.data(), p.size());
  // The address alone routes nothing: the tunnel's routes are exactly the included ones, all
  // in the tunnel's table.
  m.put_u32(IFA_FLAGS, IFA_F_NOPREFIXROUTE | (p.family == AF_INET6 ? IFA_F_NODAD : 0));
  return m;
}

rtnl::Message route_message(bool add, std::uint32_t index, std::uint32_t table, const Prefix& p) {
  rtnl::Message m(add ? RTM_NEWROUTE : RTM_DELROUTE, add ? NLM_F_CREATE | NLM_F_REPLACE : 0);
  auto& rt = m.header<rtmsg>();
  rt.rtm_family = static_cast<unsigned char>(p.family);
  rt.rtm_dst_len = static_cast<unsigned char>(p.length);
  rt.rtm_table = RT_TABLE_UNSPEC;
  rt.rtm_protocol = RTPROT_STATIC;
  rt.rtm_scope = RT_SCOPE_LINK;
  rt.rtm_type = RTN_UNICAST;
  m.put_u32(RTA_TABLE, table);
  if (p.length > 0) m.put(RTA_DST, p.bytes.data(), p.size());
  m.put_u32(RTA_OIF, index);
  return m;
}

// One routing rule for every packet that does not carry the mark.
struct Rule {
  int family = AF_INET;
  std::uint32_t priority = 0;
  std::uint32_t table = 0;
  bool without_default = false;  // a default route found in the table is passed over
};

// The tunnel's rules in the order they are added. The two resolved rules share a priority: the
// kernel puts each after the rules of that priority already there, so the main table's lookup
// comes before the resolved table's, and both after other programs' rules of that priority.
std::vector<Rule> rules_of(const LinuxTunnel::Options& o) {
  return {{AF_INET, o.rule_priority, o.table, false},
          {AF_INET6, o.rule_priority, o.table, false},
          {AF_INET, o.resolved_rule_priority, RT_TABLE_MAIN, true},
          {AF_INET, o.resolved_rule_priority, o.resolved_table, false}};
}

rtnl::Message rule_message(bool add, const Rule& r, std::uint32_t mark) {
  rtnl::Message m(add ? RTM_NEWRULE : RTM_DELRULE, add ? NLM_F_CREATE | NLM_F_EXCL : 0);
  auto& rule = m.header<fib_rule_hdr>();
  rule.family = static_cast<unsigned char>(r.family);
  rule.action = FR_ACT_TO_TBL;
  rule.flags = FIB_RULE_INVERT;  // every packet that does not carry the mark
  m.put_u32(FRA_PRIORITY, r.priority);
  m.put_u32(FRA_FWMARK, mark);
  m.put_u32(FRA_FWMASK, 0xffffffffu);
  m.put_u32(FRA_TABLE, r.table);
  if (r.without_default) m.put_u32(FRA_SUPPRESS_PREFIXLEN, 0);
  return m;
}

bool gone(int err) { return err == 0 || err == ENOENT || err == ESRCH || err == EADDRNOTAVAIL; }

}  // namespace

std::string TunnelError::message() const {
  switch (kind) {
    case Kind::InvalidSettings: return "tunnel settings rejected: " + detail;
    case Kind::System: return "tunnel settings failed: " + detail;
    case Kind::TimedOut: return "tunnel settings did not complete in time";
    case Kind::ShutDown: return "tunnel host stopped before the settings were applied";
  }
  return "tunnel settings failed";
}

tl::expected<void, TunnelError> validate(const NetworkSettings& settings) {
  auto plan = plan_for(settings);
  if (!plan) return tl::unexpected(plan.error());
  return {};
}

struct LinuxTunnel::Request {
  std::optional<NetworkSettings> settings;
  Completion done;
  std::chrono::steady_clock::time_point deadline;
  bool fired = false;  // guarded by the tunnel's lock
};

struct LinuxTunnel::Applied {
  std::set<Prefix> addresses;
  std::set<Prefix> routes;
  std::set<Prefix> resolved;
  bool rules = false;
  bool up = false;
};

LinuxTunnel::LinuxTunnel(Options options)
    : options_(std::move(options)), applied_(std::make_unique<Applied>()) {}

tl::expected<std::unique_ptr<LinuxTunnel>, TunnelError> LinuxTunnel::create(Options options) {
  if (options.ifname.empty() || options.ifname.size() >= IFNAMSIZ ||
      options.ifname.find('/') != std::string::npos)
    return tl::unexpected(invalid("interface name is not valid"));
  if (options.dns)
    if (auto recovered = options.dns->recover(); !recovered)
      return tl::unexpected(TunnelError{TunnelError::Kind::System, recovered.error().message()});
  std::unique_ptr<LinuxTunnel> tunnel(new LinuxTunnel(std::move(options)));
  std::promise<int> entered;
  auto result = entered.get_future();
  tunnel->host_thread_ = std::thread([t = tunnel.get(), &entered] {
    async::set_thread_name("orvane-tunnel-host");
    auto in = enter_network_namespace(t->options_.netns);
    entered.set_value(in ? 0 : in.error());
    if (in) t->run();
  });
  if (int err = result.get(); err != 0) {
    tunnel->host_thread_.join();
    return tl::unexpected(system_error("enter network namespace", err));
  }
  tunnel->watchdog_ = std::thread([t = tunnel.get()] {
    async::set_thread_name("orvane-tunnel-watchdog");
    t->watch();
  });
  return tunnel;
}

tl::expected<int, TunnelError> LinuxTunnel::clean_up_leftovers(const Options& options) {
  std::optional<TunnelError> first;
  int removed = 0;
  if (options.dns)
    if (auto recovered = options.dns->recover(); !recovered)
      first = TunnelError{TunnelError::Kind::System, recovered.error().message()};
  // Rules are per namespace: removed from a thread of its own there.
  std::promise<std::optional<TunnelError>> done;
  auto result = done.get_future();
  std::thread([&options, &done, &removed] {
    async::set_thread_name("orvane-tunnel-cleanup");
    if (auto in = enter_network_namespace(options.netns); !in) {
      done.set_value(system_error("enter network namespace", in.error()));
      return;
    }
    auto socket = rtnl::Socket::open();
    if (!socket) {
      done.set_value(system_error(socket.error().step, socket.error().sys_errno));
      return;
    }
    for (const auto& rule : rules_of(options)) {
      // A rule added twice (a crash between two processes' adds) is removed as often; bounded.
      for (int i = 0; i < 16; ++i) {
        std::vector<rtnl::Message> messages;
        messages.push_back(rule_message(false, rule, options.mark));
        auto results = socket->transact(messages);
        if (!results) {
          done.set_value(system_error(results.error().step, results.error().sys_errno));
          return;
        }
        int err = (*results)[0];
        if (gone(err) && err != 0) break;
        if (err == 0) ++removed;
        // IPv6 disabled in this namespace: it has no rules of that family to remove.
        if (err == EAFNOSUPPORT) break;
        if (err != 0) {
          done.set_value(system_error("remove rule", err));
          return;
        }
      }
    }
    done.set_value(std::nullopt);
  }).join();
  if (auto e = result.get(); e && !first) first = e;
  if (first) return tl::unexpected(*first);
  return removed;
}

bool LinuxTunnel::clear_now(std::chrono::milliseconds limit) {
  auto done = std::make_shared<std::promise<bool>>();
  auto result = done->get_future();
  apply(std::nullopt, [done](std::optional<TunnelError> error) { done->set_value(!error); });
  if (result.wait_for(limit) != std::future_status::ready) return false;
  return result.get();
}

LinuxTunnel::~LinuxTunnel() {
  std::deque<std::shared_ptr<Request>> dropped;
  {
    std::lock_guard guard(lock_);
    stopping_ = true;
    dropped.swap(queue_);
    for (auto& r : dropped) r->fired = true;
  }
  wake_.notify_all();
  for (auto& r : dropped) r->done(TunnelError{TunnelError::Kind::ShutDown, {}});
  if (host_thread_.joinable()) host_thread_.join();
  if (watchdog_.joinable()) watchdog_.join();
  if (tun_fd_ >= 0) ::close(tun_fd_);
}

void LinuxTunnel::apply(std::optional<NetworkSettings> settings, Completion done) {
  auto request = std::make_shared<Request>();
  request->settings = std::move(settings);
  request->done = std::move(done);
  request->deadline = std::chrono::steady_clock::now() + options_.completion_limit;
  {
    std::lock_guard guard(lock_);
    if (!stopping_) {
      queue_.push_back(request);
      running_.push_back(request);
      request.reset();
    }
  }
  if (request) {
    request->done(TunnelError{TunnelError::Kind::ShutDown, {}});
    return;
  }
  wake_.notify_all();
}

std::optional<int> LinuxTunnel::descriptor() const {
  std::lock_guard guard(lock_);
  if (tun_fd_ < 0) return std::nullopt;
  return tun_fd_;
}

std::optional<std::string> LinuxTunnel::interface_name() const {
  std::lock_guard guard(lock_);
  if (tun_fd_ < 0) return std::nullopt;
  return tun_name_;
}

void LinuxTunnel::run() {
  for (;;) {
    std::shared_ptr<Request> request;
    {
      std::unique_lock guard(lock_);
      wake_.wait(guard, [&] { return stopping_ || !queue_.empty(); });
      if (queue_.empty()) break;
      request = queue_.front();
      queue_.pop_front();
      // A request the watchdog already failed is not carried out behind its caller's back.
      if (request->fired) continue;
    }
    auto error = execute(request->settings);
    bool deliver = false;
    {
      std::lock_guard guard(lock_);
      deliver = !std::exchange(request->fired, true);
      std::erase(running_, request);
    }
    // The watchdog stops watching this one (and, when stopping, may leave now).
    wake_.notify_all();
    if (deliver) request->done(std::move(error));
  }
  // Leaving: routes go with the device, but the rule and the resolver file would stay.
  execute(std::nullopt);
}

void LinuxTunnel::watch() {
  std::unique_lock guard(lock_);
  for (;;) {
    if (stopping_ && queue_.empty()) {
      // The host thread may still be finishing one request; it is bounded by netlink time-outs.
      bool any = std::any_of(running_.begin(), running_.end(), [](auto& r) { return !r->fired; });
      if (!any) return;
    }
    auto next = std::chrono::steady_clock::time_point::max();
    for (auto& r : running_)
      if (!r->fired) next = std::min(next, r->deadline);
    if (next == std::chrono::steady_clock::time_point::max()) {
      wake_.wait(guard);
      continue;
    }
    wake_.wait_until(guard, next);
    auto now = std::chrono::steady_clock::now();
    std::vector<std::shared_ptr<Request>> late;
    for (auto& r : running_)
      if (!r->fired && r->deadline <= now) {
        r->fired = true;
        late.push_back(r);
      }
    std::erase_if(running_, [](auto& r) { return r->fired; });
    guard.unlock();
    for (auto& r : late) r->done(TunnelError{TunnelError::Kind::TimedOut, {}});
    guard.lock();
  }
}

std::optional<TunnelError> LinuxTunnel::execute(const std::optional<NetworkSettings>& settings) {
  Plan plan;
  if (settings) {
    auto made = plan_for(*settings);
    if (!made) return made.error();
    plan = std::move(*made);
    if (tun_fd_ < 0) {
      int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
      if (fd < 0) return system_error("open TUN", errno);
      ifreq ifr{};
      // With packet information: each packet starts with the 4-byte flags and protocol header,
      // then the virtio-net header that carries offloads.
      ifr.ifr_flags = IFF_TUN | IFF_VNET_HDR;
      std::strncpy(ifr.ifr_name, options_.ifname.c_str(), IFNAMSIZ - 1);
      if (::ioctl(fd, TUNSETIFF, &ifr) != 0) {
        int err = errno;
        ::close(fd);
        return system_error("create TUN", err);
      }
      enable_offloads(fd);
      std::lock_guard guard(lock_);
      tun_fd_ = fd;
      tun_name_ = ifr.ifr_name;
    }
  } else if (tun_fd_ < 0) {
    if (options_.dns)
      if (auto cleared = options_.dns->clear(); !cleared)
        return TunnelError{TunnelError::Kind::System, cleared.error().message()};
    return std::nullopt;
  }

  unsigned index = ::if_nametoindex(tun_name_.c_str());
  if (index == 0) return system_error("find TUN", errno);
  auto socket = rtnl::Socket::open();
  if (!socket) return system_error(socket.error().step, socket.error().sys_errno);
  Applied& applied = *applied_;
  auto run_batch = [&](std::vector<rtnl::Message>& messages, const std::vector<Prefix>& items,
                       std::set<Prefix>& record, bool add,
                       const char* step) -> std::optional<TunnelError> {
    auto results = socket->transact(messages);
    if (!results) return system_error(results.error().step, results.error().sys_errno);
    std::optional<TunnelError> first;
    for (std::size_t i = 0; i < items.size(); ++i) {
      int err = (*results)[i];
      if (add ? err == 0 : gone(err)) {
        if (add)
          record.insert(items[i]);
        else
          record.erase(items[i]);
      } else if (!first) {
        first = system_error(step, err);
      }
    }
    return first;
  };
  // Addresses when no table is given, else routes in that table.
  auto change = [&](std::set<Prefix>& record, const std::set<Prefix>& wanted,
                    std::optional<std::uint32_t> table) -> std::optional<TunnelError> {
    const bool routes = table.has_value();
    std::vector<Prefix> stale, fresh;
    std::set_difference(record.begin(), record.end(), wanted.begin(), wanted.end(),
                        std::back_inserter(stale));
    std::set_difference(wanted.begin(), wanted.end(), record.begin(), record.end(),
                        std::back_inserter(fresh));
    for (bool add : {false, true}) {
      auto& items = add ? fresh : stale;
      if (items.empty()) continue;
      std::vector<rtnl::Message> messages;
      messages.reserve(items.size());
      for (const auto& p : items)
        messages.push_back(routes ? route_message(add, index, *table, p)
                                  : address_message(add, index, p));
      if (auto e = run_batch(messages, items, record, add,
                             routes ? (add ? "add route" : "remove route")
                                    : (add ? "add address" : "remove address")))
        return e;
    }
    return std::nullopt;
  };
  auto rules = [&](bool add) -> std::optional<TunnelError> {
    const auto all = rules_of(options_);
    std::vector<rtnl::Message> messages;
    // Adding removes any copy first: the resolved rules keep their order only when both are
    // added anew.
    if (add)
      for (const auto& rule : all) messages.push_back(rule_message(false, rule, options_.mark));
    for (const auto& rule : all) messages.push_back(rule_message(add, rule, options_.mark));
    auto results = socket->transact(messages);
    if (!results) return system_error(results.error().step, results.error().sys_errno);
    const std::size_t first = add ? all.size() : 0;
    for (std::size_t i = first; i < results->size(); ++i) {
      const int err = (*results)[i];
      if (add ? (err != 0 && err != EEXIST) : !gone(err))
        return system_error(add ? "add rule" : "remove rule", err);
    }
    applied.rules = add;
    return std::nullopt;
  };

  if (settings) {
    if (auto r = socket->request(link_message(index, true, plan.mtu), "set link"); !r)
      return system_error(r.error().step, r.error().sys_errno);
    applied.up = true;
    if (auto e = change(applied.addresses, plan.addresses, std::nullopt)) return e;
    if (auto e = change(applied.routes, plan.routes, options_.table)) return e;
    if (auto e = change(applied.resolved, plan.resolved, options_.resolved_table)) return e;
    if (!applied.rules)
      if (auto e = rules(true)) return e;
    if (options_.dns) {
      auto done = plan.dns ? options_.dns->write(*plan.dns) : options_.dns->clear();
      if (!done) return TunnelError{TunnelError::Kind::System, done.error().message()};
    }
    return std::nullopt;
  }

  // Clearing: DNS first, so name lookups stop going to a resolver about to lose its routes.
  std::optional<TunnelError> first;
  if (options_.dns)
    if (auto cleared = options_.dns->clear(); !cleared)
      first = TunnelError{TunnelError::Kind::System, cleared.error().message()};
  if (applied.rules)
    if (auto e = rules(false); e && !first) first = e;
  if (auto e = change(applied.resolved, {}, options_.resolved_table); e && !first) first = e;
  if (auto e = change(applied.routes, {}, options_.table); e && !first) first = e;
  if (auto e = change(applied.addresses, {}, std::nullopt); e && !first) first = e;
  if (applied.up) {
    if (auto r = socket->request(link_message(index, false, std::nullopt), "set link"); !r) {
      if (!first) first = system_error(r.error().step, r.error().sys_errno);
    } else {
      applied.up = false;
    }
  }
  return first;
}

}  // namespace orvane::host
