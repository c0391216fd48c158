// Which routers' answers route each address: the router and the route (its HA identity) whose
// name resolved to it, and the addresses kept in the tunnel for a route while its names move to
// another of its routers. An address one router's answer routes is not routed to another router
// as well (the route table would pick one of them by id, and the other's replies would fail the
// source check): the first answer keeps it. Routers of the same route serve it together and may
// share its addresses.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/virarov/control/records.h"
#include "lib/stun/address.h"

namespace orvane::virarov::control {

class AnswerHolders {
 public:
  // Holders of the `wanted` addresses only: an answer's few addresses are looked for in one pass
  // over what is routed, with no index of it all to build or keep.
  explicit AnswerHolders(const std::vector<stun::IpAddress>& wanted);
  bool wants(const stun::IpAddress& ip) const;
  // `router` empty: kept for the route while no router holds it. An address not wanted is
  // ignored.
  void add(const stun::IpAddress& ip, const std::string& router, const HaIdentity& identity);
  // Why `router`, answering for the route `identity`, may not take `ip`; nullptr when it may.
  const char* claimed(const std::string& router, const HaIdentity& identity,
                      const stun::IpAddress& ip) const;

 private:
  struct Holder {
    std::string router;
    HaIdentity identity;
  };
  // Keyed by the wanted addresses; nearly always one holder each, as the rule keeps others out.
  std::unordered_map<std::uint32_t, std::vector<Holder>> holders_;
};

}  // namespace orvane::virarov::control
