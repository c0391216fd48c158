// Every request of the desktop application enters here: the bytes are parsed once, the request's
// type is weighed against the table of rights (message_rights.h) before any handler sees it, the
// four request shapes are tried in a fixed order (second factor, sign-in and tenant, versioned
// route selection, the message contract) and exactly one reply comes back; the router never fails.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <spdlog/logger.h>

#include "host/tunnel_host/packet_tunnel_host.h"
#include "lib/secret/secret.h"
#include "platform/provider/core_adapter.h"
#include "platform/provider/reply.h"
#include "platform/provider/sign_in_claims.h"

namespace orvane::provider::ProviderMessageRouter {

struct SecondFactorRequest {
  std::string type;
  std::optional<std::string> stepUpId;
  std::optional<std::string> attemptId;
  std::optional<std::string> method;
  std::optional<secret::String> code;
  std::optional<std::string> registrationId;
  std::optional<secret::String> credential;
  std::optional<std::string> name;
  std::optional<std::vector<std::string>> transports;
};

struct SsoRequest {
  std::string type;
  std::optional<std::string> attemptId;
  std::optional<std::string> intent;
  std::optional<std::string> selectionId;
  std::optional<std::string> accountId;
  std::optional<std::string> requestId;
  std::optional<std::string> demandCode;
};

struct DesktopSelectionV1 {
  std::string type;
  std::string command;
  std::vector<std::string> ids;
  bool append = false;
  std::optional<SelectionRequestContext> context;
};

// Who asks, and whose the sign-in state is: without claims every caller acts as root.
struct Access {
  host::tunnel_host::Caller caller;
  std::shared_ptr<SignInClaims> claims;
};

// The refusal of a request naming sign-in state another user holds, or a change of the device's
// setup its caller may not make.
inline constexpr std::string_view kNotPermitted = "NotPermitted";

// 1 to 64 user-perceived characters and at most 1 KiB.
bool validIdentifier(const std::optional<std::string>& id);

boost::asio::awaitable<DesktopProviderReply> handle(std::string data,
                                                    std::shared_ptr<CoreAdapterApi> adapter,
                                                    std::shared_ptr<spdlog::logger> log,
                                                    Access access = {});

boost::asio::awaitable<std::optional<DesktopProviderReply>> handleSecondFactor(
    SecondFactorRequest request, std::shared_ptr<CoreAdapterApi> adapter, Access access = {});
boost::asio::awaitable<std::optional<DesktopProviderReply>> handleSso(
    SsoRequest request, std::shared_ptr<CoreAdapterApi> adapter,
    std::shared_ptr<spdlog::logger> log, Access access = {});
boost::asio::awaitable<DesktopProviderReply> handleDesktopSelectionV1(DesktopSelectionV1 request,
                                                                      std::shared_ptr<CoreAdapterApi> adapter);

// Why the caller may not stop the tunnel now, in words that name whose sign-in the stop would end
// (another user's, in progress, completed and not yet stored, or held for its second factor);
// none when it may. Root and the setup users may always.
boost::asio::awaitable<std::optional<std::string>> stopRefusal(
    std::shared_ptr<CoreAdapterApi> adapter, Access access);
// The same, judged on what the claims hold this moment: for the step that takes the stop, or
// (`doing` "starting the tunnel") to name another user's sign-in to a start that finds it.
std::optional<std::string> stopRefusalNow(const Access& access,
                                          std::string_view doing = "stopping the tunnel");
// Why the caller may not start the tunnel now (a start of sign-in mode makes the caller's claim,
// which `claimed` then names; see `SignInClaims::claimStart`), in words that name whose sign-in
// it would end; none when it may.
std::optional<std::string> startRefusalNow(const Access& access, bool signIn,
                                           std::optional<std::uint64_t>& claimed);

std::optional<NetworkMutation> mutationOf(const DesktopSelectionV1& request);
// Whether `mutation` would leave the selection of `networks` as it is.
bool leavesSelectionAsIs(const NetworkMutation& mutation,
                         const std::vector<contract::NetworkResource>& networks);
// The publication in force when `request` would change nothing in it; none when it would, or when
// no selection is in force (no session admitted, a stale list, a change under way).
boost::asio::awaitable<std::optional<NetworksPublication>> selectionInForce(
    const DesktopSelectionV1& request, std::shared_ptr<CoreAdapterApi> adapter);

}  // namespace orvane::provider::ProviderMessageRouter
