// The tunnel DNS cells plugged into the data plane: the loop and the packet paths reach them
// through the data plane's DNS seam, and they reach peers, the virtual interface, routes, the
// packet policy and the engine through the shared state of the generation. The command pump
// applies the DNS activations here.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "core/virarov/dataplane/dns/tunnel_dns.h"
#include "core/virarov/dataplane/runtime/shared.h"
#include "core/virarov/dataplane/runtime/tunnel_dns.h"

namespace orvane::virarov::dataplane {

class DataPlaneDns final : public runtime::TunnelDns {
 public:
  // Cells on the shared state's clock; the sockets are protected by the shared state's DNS hooks.
  static std::shared_ptr<DataPlaneDns> make(const runtime::DataPlaneShared& shared);

  runtime::DnsEgress on_tun_packet(runtime::DataPlaneShared& shared,
                                   std::span<const std::uint8_t> packet) override;
  runtime::DnsIngress on_decapsulated(runtime::DataPlaneShared& shared, std::string_view peer,
                                      std::span<const std::uint8_t> packet,
                                      std::vector<std::uint8_t>& replacement) override;
  runtime::DnsFragment on_fragment(runtime::DataPlaneShared& shared, std::string_view peer,
                                   std::span<const std::uint8_t> packet,
                                   std::vector<std::uint8_t>& whole) override;
  void after_ingress(runtime::DataPlaneShared& shared) override;
  void poll(runtime::DataPlaneShared& shared) override;
  void tick(runtime::DataPlaneShared& shared, std::chrono::steady_clock::time_point now) override;
  std::optional<std::chrono::steady_clock::time_point> next_tick(
      std::chrono::steady_clock::time_point now) override;
  void wait_fds(std::vector<int>& out) override;

  // The command pump's DNS commands.
  void set_vdns_responder(const std::optional<model::event::VdnsActivation>& activation);
  void set_dns_interceptor(runtime::DataPlaneShared& shared,
                           const std::optional<model::event::DnsInterceptorActivation>& activation);
  void set_dns_forwarder(const std::optional<model::event::DnsForwarderActivation>& activation);
  void set_dns_upstreams(runtime::DataPlaneShared& shared,
                         const std::vector<net::IpAddress>& servers);
  void set_ns_groups(runtime::DataPlaneShared& shared,
                     const std::optional<model::event::NsGroupsActivation>& activation);
  void drain_ns_host(runtime::DataPlaneShared& shared);
  // Sends the TCP answers taken since the last pass (the pump's released answers among them).
  void flush_tcp(runtime::DataPlaneShared& shared);

  // The cells themselves (the pump releases held interceptor answers through them).
  dataplane::TunnelDns& cells() { return cells_; }

  explicit DataPlaneDns(TunnelDnsOptions options) : cells_(std::move(options)) {}

 private:
  dataplane::TunnelDns cells_;
  // Name-server completions taken on the ingress path, handed on once every lock is released.
  std::mutex completions_mutex_;
  std::vector<ingress::Complete> completions_;
};

}  // namespace orvane::virarov::dataplane
