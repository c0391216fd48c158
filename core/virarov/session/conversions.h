// The pure conversions the session's pumps use: a management update into the engine's map input
// (refused whole above the amplification cap), engine outbound signalling into rendezvous
// negotiations and received negotiations into engine signal events, the signal-token refresh,
// the update shape log and the route selection loaded at a generation's start.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include <tl/expected.hpp>

#include "core/encryption/keys.h"
#include "core/mgmt_client/network_map.h"
#include "core/signal_client/proto.h"
#include "core/virarov/dataplane/outbound/signal_outbound.h"
#include "core/virarov/model/events/engine_event.h"
#include "core/virarov/model/events/error.h"
#include "core/virarov/model/events/one_of.h"
#include "core/virarov/model/netmap/map_input.h"
#include "core/virarov/model/selection_store/selection_store.h"

namespace orvane::virarov::session {

inline constexpr std::uint64_t kAmplificationCap = 100'000;
inline constexpr std::uint16_t kDefaultWgListenPort = 51820;

namespace map_convert {
using mgmt_client::network_map::SyncUpdate;

model::netmap::LocalPeerInput local_peer_input(
    const mgmt_client::network_map::LocalPeerConfig& config);
// The rvalue forms move the texts and lists out of the update instead of copying them.
model::netmap::MapInput map_input_from_network_map(const mgmt_client::network_map::NetworkMap& map);
model::netmap::MapInput map_input_from_network_map(mgmt_client::network_map::NetworkMap&& map);
// The elements of an update as the cap counts them.
std::uint64_t element_count(const SyncUpdate& update);
// None for an update with nothing to apply, or one above the cap (logged).
// A refused update is left untouched by either form.
std::optional<model::netmap::MapInput> map_input_from_sync_update(const SyncUpdate& update);
std::optional<model::netmap::MapInput> map_input_from_sync_update(SyncUpdate&& update);
}  // namespace map_convert

namespace mgmt_pump {
using TokenSink = std::function<void(const std::string&)>;
std::optional<std::string> signal_token(const mgmt_client::network_map::OrvaneConfig& config);
void forward_signal_token(const mgmt_client::network_map::SyncUpdate& update,
                          const TokenSink& sink);
void log_update_shape(const mgmt_client::network_map::SyncUpdate& update);
}  // namespace mgmt_pump

namespace signal_pump {
using signal_client::proto::Negotiation;
using signal_client::proto::PlainEnvelope;
tl::expected<std::pair<encryption::PublicKey, Negotiation>, std::string> outbound_from_signal(
    const dataplane::SignalOutbound& item);
model::event::OfferAnswer offer_answer_from_body(const Negotiation& body);
// None for a message with nothing for the engine, and for an offer or answer whose ICE
// credentials are out of bounds (logged with the sender).
std::optional<model::event::SignalEvent> signal_event_from_message(const PlainEnvelope& message);
}  // namespace signal_pump

// The persisted selection, or SelectionStorageInvalid / Transient.
tl::expected<std::optional<model::selection_store::PersistedSelection>, model::error::Error>
load_route_selection(model::selection_store::SelectionStore& store);

}  // namespace orvane::virarov::session
