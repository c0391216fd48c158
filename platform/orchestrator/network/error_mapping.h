// The provider's records for the desktop application, converted from the core's, and the error
// objects a failed start reports to the operating system. Stateless.
#pragma once

#include <string>
#include <string_view>
#include <variant>

#include <tl/expected.hpp>

#include "contract/diagnostics.h"
#include "contract/network_resource.h"
#include "contract/selection_migration.h"
#include "host/ipc/frame.h"
#include "platform/orchestrator/network/exit_underlay_protector.h"
#include "platform/orchestrator/network/host_dns_policy.h"
#include "platform/provider/core/api_records.h"
#include "platform/provider/core/errors.h"
#include "platform/provider/core/selection_records.h"
#include "platform/provider/reply.h"

namespace orvane::provider {

// A text is itself; a core error's payload is its message.
std::string flatErrorMessage(std::string_view text);
std::string flatErrorMessage(const CoreError& error);

// Any failure a start road can end with: the provider's errors and the network side's own.
using StartFailure = std::variant<Error, HostDNSError, ExitUnderlayProtectorError>;

// (code, message): the network side's own errors are "Engine" errors with their fixed text (the
// case name for the underlay protector).
CodeAndMessage errorCodeAndMessage(const StartFailure& failure);
// In the provider's error type, for roads that carry only that (an "Engine" error, same text).
Error toProviderError(HostDNSError error);
Error toProviderError(ExitUnderlayProtectorError error);

// The error object of a failed start: "OrvaneEngine." + code (code 0, the message, the failure
// underneath) for everything but "Engine"; an "Engine" error of the network side itself as the
// operating system names such errors: domain "OrvaneTunnel." + type name, code = 0-based case,
// its fixed text.
host::ipc::Error startGateNSError(const StartFailure& failure);

// The core's records as the provider's. A selected network is active only while its core status
// is connected.
contract::NetworkResource::Status networkResourceStatus(bool selected, api::NetworkStatus status);
contract::NetworkResource networkResource(const api::NetworkInfo& info);
NetworkInfo providerNetworkInfo(const api::NetworkInfo& info);
contract::SelectionMigrationInspectionDTO selectionMigrationInspection(const api::SelectionMigrationInspection& inspection);
contract::ConnectionDiag connectionDiag(const api::ConnectionDiag& diag);
// nsGroups and tenantBlock stay absent; the diagnostics reply takes the block from the core.
contract::CoreDiagnostics coreDiagnostics(const api::Diagnostics& diagnostics);

// The diagnostics reply body: exactly its keys, optional ones omitted when absent.
std::string encodeDesktopDiagnostics(const DesktopDiagnostics& diagnostics);
// Mirror: required keys must be present, wrong types fail, other keys are ignored. The error is
// a fixed text naming the member, never input.
tl::expected<DesktopDiagnostics, std::string> decodeDesktopDiagnostics(std::string_view json);

}  // namespace orvane::provider
