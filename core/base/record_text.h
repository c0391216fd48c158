// Log text of the API's records and second-factor values. They show states, numbers and the
// shape of the contents, never a name, address, key, code or endpoint.
#pragma once

#include <string>

#include "core/base/api_types.h"

namespace orvane {

std::string debug_text(const types::TunnelConfig& v);
std::string debug_text(const types::BuildInfo& v);
std::string debug_text(const types::ControlPlaneDiag& v);
std::string debug_text(const types::ConnectionDiag& v);
std::string debug_text(const types::HostDnsDiag& v);
std::string debug_text(const types::NsGroupDiag& v);
std::string debug_text(const types::TenantBlockDiag& v);
std::string debug_text(const types::Diagnostics& v);
std::string debug_text(const types::PeerInfo& v);
std::string debug_text(const types::DomainInfo& v);
std::string debug_text(const types::NetworkInfo& v);
std::string debug_text(const types::SystemInfo& v);
std::string debug_text(const tenant_list::SsoIdentity& v);
std::string debug_text(const tenant_list::TenantInfo& v);
std::string debug_text(const tenant_list::TenantChoices& v);

std::string debug_text(const step_up::SecondFactorConfirmation& v);
std::string debug_text(const step_up::SecurityKeyChallengeOutcome& v);
std::string debug_text(const step_up::SecondFactorEnrolmentOutcome& v);
std::string debug_text(const step_up::VerificationEmailOutcome& v);

}  // namespace orvane
