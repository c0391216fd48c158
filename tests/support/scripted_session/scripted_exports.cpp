/*
 * Exposes the scripted sessions as flat C functions that take a session index, so a caller outside
 * C++ can script, trigger and observe them. Each session function looks its index up afresh
 * through session_at, then either queues script data, reads state, or calls the hooks and platform
 * in the session's inputs directly on the calling thread. An index with no session is tolerated:
 * steering calls do nothing and queries answer zero, empty or -1. The remaining functions need no
 * session and measure the core itself, through an empty asynchronous call, a timer and the live
 * counts.
 */
#include <chrono>
#include <future>
#include <string>

#include <boost/asio/steady_timer.hpp>

#include "core/base/object_ref.h"
#include "core/ffi/async_call.h"
#include "core/ffi/core_buffer.h"
#include "core/ffi/core_future.h"
#include "core/runtime/core_runtime.h"
#include "tests/support/scripted_session/scripted_flat.h"
#include "tests/support/scripted_session/scripted_session.h"

using namespace orvane;
namespace vp = orvane::virarov::model::platform;

namespace {

// Every client of this build runs a scripted session.
const bool g_installed = [] {
  // The initialiser of g_installed does the installing, so no exported function has to be called
  // first to set the session factory up.
  testing::install_scripted_sessions();
  return true;
}();

// Works on a snapshot of the list and returns a shared pointer, so the session stays alive for the
// whole exported call. Null means the index is not in use yet.
std::shared_ptr<testing::ScriptedSession> session_at(uint64_t index) {
  auto all = testing::scripted_sessions();
  return index < all.size() ? all[index] : nullptr;
}

vp::PeerInfo full_peer(uint64_t i) {
  vp::PeerInfo peer;
  peer.public_key = "peer-key-" + std::to_string(i) + "-AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=";
  peer.ip = "100.64.0." + std::to_string(i % 250 + 1);
  peer.fqdn = "peer-" + std::to_string(i) + ".orvane.example";
  peer.connection_status = "Connected";
  peer.management_presence = vp::PeerManagementPresence::Online;
  peer.routed_networks = {"100.80.0.0/16", "100.81.0.0/16"};
  peer.conn_status_update_ms = 1'700'000'000'000;
  peer.last_handshake_at_ms = 1'700'000'000'500;
  peer.active_transport = vp::ActiveTransport::Ice;
  peer.ice_local_candidate = vp::IceCandidateKind::Host;
  peer.ice_remote_candidate = vp::IceCandidateKind::ServerReflexive;
  peer.local_endpoint = "198.18.0.1:51820";
  peer.remote_endpoint = "198.18.0.2:51820";
  peer.last_rtt_ms = 12;
  peer.tx_bytes = 123456;
  peer.rx_bytes = 654321;
  return peer;
}

boost::asio::awaitable<ffi::AsyncOutcome<void>> nothing() {
  co_return ffi::AsyncOutcome<void>();
}

}  // namespace

extern "C" {

// Sessions stay in the list once created, so this number only grows and a session's index never
// shifts.
ORVANE_CORE_EXPORT uint64_t orvane_client_core_fn_func_scripted_session_count(void) {
  (void)g_installed;
  return testing::scripted_sessions().size();
}

ORVANE_CORE_EXPORT void orvane_client_core_fn_func_scripted_push_run(uint64_t session, int32_t end,
                                                                     int8_t hold) {
  testing::RunScript script;
  // The numbers follow the declaration order of RunScript::End, so reordering that enum would
  // change what callers get. Pass only 0, 1 or 2, as the value is cast unchecked.
  script.end = static_cast<testing::RunScript::End>(end);
  script.hold_cleanup = hold != 0;
  // Set for each kind of end, though only an EngineError run reads it; that run dereferences the
  // optional, so it must not be empty.
  script.error = facade::EngineError(virarov::model::error::Transient{"scripted failure"});
  if (auto s = session_at(session)) s->push_run(std::move(script));
}

ORVANE_CORE_EXPORT void orvane_client_core_fn_func_scripted_release_cleanup(uint64_t session) {
  if (auto s = session_at(session)) s->release_cleanup();
}

ORVANE_CORE_EXPORT void orvane_client_core_fn_func_scripted_push_receipt(uint64_t session,
                                                                         int8_t persisted,
                                                                         int64_t unrecognized) {
  auto s = session_at(session);
  if (!s) return;
  // The sign picks the case: -1 queues the failure and ignores `persisted`, while persisted 0 with
  // unrecognized 2 queues a Locked receipt that counts 2 unknown ids.
  if (unrecognized < 0) {
    s->push_receipt(tl::unexpected(facade::EngineError(
        virarov::model::error::Transient{"route selection configuration superseded"})));
    return;
  }
  virarov::model::selection_store::SelectionReceipt receipt;
  if (persisted == 0)
    receipt.save_error = virarov::model::selection_store::SelectionSaveError::Locked;
  receipt.unrecognized_ids = static_cast<std::uint32_t>(unrecognized);
  s->push_receipt(receipt);
}

ORVANE_CORE_EXPORT uint64_t orvane_client_core_fn_func_scripted_runs_started(uint64_t session) {
  auto s = session_at(session);
  // Zero stands both for an unknown session and for one that has not started a run; compare with
  // the session count to tell them apart.
  return s ? s->runs_started() : 0;
}
ORVANE_CORE_EXPORT int8_t orvane_client_core_fn_func_scripted_claimed(uint64_t session) {
  auto s = session_at(session);
  return s && s->claimed() ? 1 : 0;
}
ORVANE_CORE_EXPORT uint64_t orvane_client_core_fn_func_scripted_stops(uint64_t session) {
  auto s = session_at(session);
  return s ? s->stops() : 0;
}
ORVANE_CORE_EXPORT uint64_t
orvane_client_core_fn_func_scripted_network_generation(uint64_t session) {
  auto s = session_at(session);
  return s ? s->network_generation() : 0;
}
ORVANE_CORE_EXPORT int8_t orvane_client_core_fn_func_scripted_lazy(uint64_t session) {
  auto s = session_at(session);
  return s && s->lazy() ? 1 : 0;
}
ORVANE_CORE_EXPORT int8_t orvane_client_core_fn_func_scripted_exit_node_routing(uint64_t session) {
  auto s = session_at(session);
  return s && s->exit_node_routing() ? 1 : 0;
}
ORVANE_CORE_EXPORT uint64_t orvane_client_core_fn_func_scripted_selection_count(uint64_t session) {
  auto s = session_at(session);
  return s ? s->selections().size() : 0;
}

ORVANE_CORE_EXPORT CoreBuffer orvane_client_core_fn_func_scripted_host_dns(uint64_t session) {
  std::string text;
  if (auto s = session_at(session)) {
    for (const auto& server : s->host_dns()) {
      // The comma goes in only once there is text, so two servers give "a,b" with no comma at
      // either end. An unknown session and an empty list both give an empty string.
      if (!text.empty()) text += ",";
      text += server.to_string();
    }
  }
  return ffi::lower_string(text);
}

ORVANE_CORE_EXPORT void orvane_client_core_fn_func_scripted_report_peers(uint64_t session,
                                                                         uint64_t count) {
  auto s = session_at(session);
  if (!s) return;
  std::vector<vp::PeerInfo> peers;
  peers.reserve(count);
  for (uint64_t i = 0; i < count; ++i) peers.push_back(full_peer(i));
  // The cache hook gets the list before the platform does, and both calls finish before this
  // function returns.
  s->inputs().hooks.peers(peers);
  s->inputs().platform->on_peers_update(peers);
}

ORVANE_CORE_EXPORT void orvane_client_core_fn_func_scripted_report_networks(uint64_t session,
                                                                            uint64_t count) {
  auto s = session_at(session);
  if (!s) return;
  std::vector<vp::NetworkInfo> networks(count);
  for (uint64_t i = 0; i < count; ++i) {
    networks[i].name = "net-" + std::to_string(i);
    networks[i].network = "100.90." + std::to_string(i % 250) + ".0/24";
    networks[i].status = "Connected";
    networks[i].selected = true;
  }
  s->inputs().hooks.networks(networks);
  s->inputs().platform->on_networks_update(networks);
}

ORVANE_CORE_EXPORT int32_t orvane_client_core_fn_func_scripted_configure_tunnel(uint64_t session,
                                                                                CoreBuffer* error) {
  auto s = session_at(session);
  // An unknown session also returns -1 but leaves `error` untouched, as success does. A caller
  // must initialise the buffer to tell this from a platform failure.
  if (!s) return -1;
  vp::TunnelConfig config;
  config.address = "100.64.0.10/16";
  config.mtu = 1280;
  auto fd = s->inputs().platform->configure_tunnel(config);
  if (fd) return *fd;
  *error = ffi::lower_string(fd.error().detail);
  return -1;
}

ORVANE_CORE_EXPORT void orvane_client_core_fn_func_scripted_hold_selections(uint64_t session,
                                                                            int8_t hold) {
  if (auto s = session_at(session)) s->hold_selections(hold != 0);
}

ORVANE_CORE_EXPORT CoreFuture orvane_client_core_fn_func_scripted_empty_async(void) {
  return ffi::spawn_call<void>(
      ffi::FutureKind::void_, [] { return nothing(); },
      [](auto&&...) { return ffi::FutureOutcome{}; }, true);
}

ORVANE_CORE_EXPORT uint64_t orvane_client_core_fn_func_scripted_timer_lateness_us(void) {
  using Clock = std::chrono::steady_clock;
  // The handler captures the timer and the promise by shared pointer, so both live until it has
  // run on the core runtime.
  auto timer = std::make_shared<boost::asio::steady_timer>(runtime::core_runtime());
  auto fired = std::make_shared<std::promise<Clock::time_point>>();
  auto done = fired->get_future();
  // The due time is taken before the timer is armed, so the cost of arming counts as lateness.
  // With a start at 0 us, due is 1000 us, and a handler that runs at 1250 us yields 250.
  const auto due = Clock::now() + std::chrono::milliseconds(1);
  timer->expires_at(due);
  timer->async_wait(
      [timer, fired](const boost::system::error_code&) { fired->set_value(Clock::now()); });
  // Blocks the calling thread until the handler has run, so calling this from the thread that must
  // run the handler would wait forever.
  const auto late = done.get() - due;
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(late).count());
}

ORVANE_CORE_EXPORT uint64_t orvane_client_core_fn_func_scripted_live_objects(void) {
  return live_object_count();
}
ORVANE_CORE_EXPORT uint64_t orvane_client_core_fn_func_scripted_live_futures(void) {
  return ffi::live_future_count();
}

}  // extern "C"
