// The kit's answers on its management service: the sign-in (by setup key, or by SSO with a token
// the kit's identity provider issued, held for a second factor where the account has one), the
// organisations an account may choose from, the second factor itself, the SSO settings of each
// flow and each signed-in device's live map. One set serves every start of the management
// service, so a second factor proven before a restart stays proven.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include <grpcpp/grpcpp.h>
#include <tl/expected.hpp>

#include "cmd/devnet/config.h"
#include "cmd/devnet/idp.h"
#include "cmd/devnet/organisation.h"
#include "tests/support/idp/idp_peers.h"
#include "tests/support/mgmt/fake_management.h"

namespace orvane::devnet {

class ManagementHandlers {
 public:
  // `idp` and `verifier` are null when the organisation has no identity provider; everything
  // named here outlives the management services the handlers are installed on. A map feed ends
  // on `stop` or `down`.
  ManagementHandlers(Organisation& organisation, const support::idp::OidcIdp* idp,
                     const TokenVerifier* verifier, const std::atomic<bool>& stop,
                     const std::atomic<bool>& down)
      : organisation_(organisation), idp_(idp), verifier_(verifier), stop_(stop), down_(down) {}

  void install(mgmt_test::FakeManagement& mgmt);

 private:
  tl::expected<VerifiedIdentity, std::string> check_token(const std::string& token) const;

  grpc::Status authenticate(mgmt_test::Exchange& exchange);
  // Turns an SSO sign-in into the enrolment of the account's device, or refuses it.
  std::optional<grpc::Status> admit_sso(pb::AuthenticateRequest& request,
                                        const mgmt_test::Exchange& exchange, std::string& account);
  grpc::Status list_tenants(mgmt_test::Exchange& exchange);
  grpc::Status list_second_factors(mgmt_test::Exchange& exchange);
  grpc::Status prove_second_factor(mgmt_test::Exchange& exchange);
  // The settings of an SSO flow this organisation offers, pointing at the kit's provider.
  bool idp_settings(SsoFlow flow, pb::IdpClientSettings& settings) const;
  grpc::Status feed_map(const mgmt_test::Exchange& request,
                        const std::function<bool(const pb::DeviceStateUpdate&)>& send,
                        const std::function<bool()>& cancelled);

  Organisation& organisation_;
  const support::idp::OidcIdp* idp_;
  const TokenVerifier* verifier_;
  const std::atomic<bool>& stop_;
  const std::atomic<bool>& down_;
  // Sign-in sessions (account and provider session) that proved their second factor.
  std::mutex proven_lock_;
  std::set<std::string> proven_;
};

}  // namespace orvane::devnet
