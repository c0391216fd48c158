// What a DataPlaneShared refers to, for the state holder itself and the two packet paths
// (send.h, receive.h) that read it; nothing else includes this file.
#pragma once

#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/virarov/dataplane/runtime/shared.h"

namespace orvane::virarov::dataplane::runtime {

struct Materials {
  MaterialMap peers;
  RouteTable routes;
  std::vector<PeerId> ids;  // the registered ids, shared with the route table
  // IPv4 destinations of packets the tunnel carried to no peer since the engine last asked (an
  // address kept while its routers are away is blackholed, yet in use); bounded as the routes
  // from answers are.
  std::set<net::IpAddress> unrouted_used;
  static constexpr std::size_t kMaxUnroutedUsed = 4096;
};

using ParkedMap = std::map<std::string, ParkedPeerState, StringLess>;
using IceStatsMap = std::unordered_map<std::string, model::platform::PeerIceStats>;

// An eventfd the data-plane loop waits on; -1 when none could be made (the loop then cannot be
// woken early and finds changes at its next deadline).
struct LoopWake {
  LoopWake() : fd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}
  ~LoopWake() {
    if (fd >= 0) ::close(fd);
  }
  LoopWake(const LoopWake&) = delete;
  LoopWake& operator=(const LoopWake&) = delete;
  int fd;
};

struct DataPlaneShared::Parts {
  Parts(std::shared_ptr<HandlesLock> h, RelayAdapter r, const wg::PrivateKey& key,
        engine::EngineHandle e, std::shared_ptr<policy_filter::PolicyLock> p, ProtectHook protect,
        Clock c)
      : clock(std::move(c)),
        wg("wg", clock),
        handles(std::move(h)),
        engine(std::move(e)),
        policy(std::move(p)),
        turn(std::make_shared<peer::turn::TurnRegistry>(std::vector<model::TurnServerConfig>{},
                                                        protect, protect)),
        relay(std::move(r)),
        dns_forwarder_protect(protect),
        dns_forwarder_tcp_protect(std::move(protect)),
        private_key(key) {}

  Clock clock;
  async::Mutex<wg_data::WgDataPlane> wg;
  async::Mutex<Materials> materials{"materials"};
  async::Mutex<ParkedMap> parked{"parked"};
  async::Mutex<RouteMap> route_overlay{"route_overlay"};
  async::Mutex<IceStatsMap> ice_stats{"ice_stats"};
  std::shared_ptr<HandlesLock> handles;
  engine::EngineHandle engine;
  std::shared_ptr<policy_filter::PolicyLock> policy;
  std::shared_ptr<peer::turn::TurnRegistry> turn;
  RelayAdapter relay;
  std::atomic<bool> ns_health_pending{false};
  ProtectHook dns_forwarder_protect;
  ProtectHook dns_forwarder_tcp_protect;
  std::shared_ptr<TunnelDns> dns;
  wg::PrivateKey private_key;
  EgressQueue egress;
  LoopWake loop_wake;
};

}  // namespace orvane::virarov::dataplane::runtime
