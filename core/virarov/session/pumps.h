// The tasks that carry a generation's traffic between the remote services and the engine: the
// management sync pump, the inbound rendezvous pump and the outbound rendezvous pump.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <tl/expected.hpp>

#include "core/mgmt_client/sync.h"
#include "core/signal_client/stream.h"
#include "core/virarov/control/control_diag_cell.h"
#include "core/virarov/engine/handle/engine_handle.h"
#include "core/virarov/model/platform/platform.h"
#include "core/virarov/session/conversions.h"
#include "lib/async/channel.h"

namespace orvane::virarov::session {

using PumpResult = tl::expected<void, model::error::Error>;

namespace mgmt_pump {
// Hands each token to the signalling client for its next connection attempt.
TokenSink signal_token_sink(std::shared_ptr<signal_client::stream::Client> client);

// The source of sync events; the real SyncSession or a test's script.
class SyncSource {
 public:
  virtual ~SyncSource() = default;
  virtual boost::asio::awaitable<tl::expected<mgmt_client::sync::SyncEvent,
                                              mgmt_client::sync::SyncError>>
  next_event() = 0;
  virtual std::optional<std::uint64_t> last_seen() const = 0;
};
std::unique_ptr<SyncSource> sync_source(mgmt_client::sync::SyncSession session);

// Ends only with an error: a final refusal, a map that could not reach the engine, or a closed
// engine.
boost::asio::awaitable<PumpResult> run_mgmt_sync_session_pump_with_platform(
    std::unique_ptr<SyncSource> session, engine::EngineHandle engine, control::ControlDiagCell diag,
    std::shared_ptr<model::platform::Platform> platform, TokenSink sink);
}  // namespace mgmt_pump

namespace signal_pump {
using signal_client::stream::ClientEvent;

boost::asio::awaitable<PumpResult> run_signal_client_event_pump(
    async::Receiver<ClientEvent> events, engine::EngineHandle engine,
    control::ControlDiagCell diag);

using SendStep = std::function<boost::asio::awaitable<
    tl::expected<void, signal_client::stream::SendError>>(signal_client::stream::OutboundMessage)>;
SendStep client_send_step(std::shared_ptr<signal_client::stream::Client> client);
// The log text of a failed send: never the service's message.
std::string send_failure_text(const signal_client::stream::SendFailure& failure);

boost::asio::awaitable<void> run_signal_outbound_pump(
    async::Receiver<dataplane::SignalOutbound> items, SendStep send);
}  // namespace signal_pump

}  // namespace orvane::virarov::session
