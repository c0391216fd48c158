// The engine's tunnel, peer, network, selection and diagnostics records as the host sees them.
#pragma once

#include "core/base/api_types.h"
#include "core/virarov/model/platform/records.h"
#include "core/virarov/model/selection_store/selection_store.h"

namespace orvane::convert {

// The engine keeps its own configuration; the host gets a copy.
types::TunnelConfig to_api(const virarov::model::platform::TunnelConfig& config);
types::PeerInfo to_api(virarov::model::platform::PeerInfo&& peer);
types::NetworkInfo to_api(virarov::model::platform::NetworkInfo&& network);
types::SelectionReceipt to_api(const virarov::model::selection_store::SelectionReceipt& receipt);
types::Diagnostics to_api(virarov::model::platform::Diagnostics&& diagnostics);
types::TenantBlockDiag to_api(const virarov::model::platform::TenantBlockState& block);

}  // namespace orvane::convert
