// The road both the sign-in owner and the datapath owner give the host's DNS servers to the core
// object that resolves through them: the controller reports an update, the owner takes it on its
// strand (and drops it if it no longer holds that DNS session), and the servers are pushed to the
// core object.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <memory>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "platform/orchestrator/network/host_dns_controller.h"
#include "platform/orchestrator/support.h"

namespace orvane::provider {

// Starts `controller` for `session`. Each update goes to `apply(owner, update)` on `strand` while
// the owner lives; the controller holds the owner weakly.
template <typename Owner, typename Apply>
void startHostDNSUpdates(HostDNSController& controller, const std::string& session,
                         boost::asio::any_io_executor strand, std::weak_ptr<Owner> owner,
                         Apply apply) {
  controller.start(session, true, [owner, strand, apply](HostDNSController::Update update) {
    if (!owner.lock()) return;
    auto task = [](std::weak_ptr<Owner> weak, Apply apply,
                   HostDNSController::Update update) -> boost::asio::awaitable<void> {
      auto self = weak.lock();
      if (!self) co_return;
      auto applying = apply(*self, std::move(update));
      co_await std::move(applying);
    };
    boost::asio::co_spawn(strand, task(owner, apply, std::move(update)), boost::asio::detached);
  });
}

// Applies `update` by pushing its servers to `core` (a client or a sign-in client).
template <typename CoreObject>
void pushHostDNS(HostDNSController& controller, const HostDNSController::Update& update,
                 std::shared_ptr<CoreObject> core) {
  controller.apply(
      update, [core](const std::vector<std::string>& servers) -> tl::expected<void, std::string> {
        auto pushed = core->onUpdatedHostDns(servers);
        if (!pushed) return tl::unexpected(description(pushed.error()));
        return {};
      });
}

}  // namespace orvane::provider
