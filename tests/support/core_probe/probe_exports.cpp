/*
 * Gives a test object a C interface, so that handles, strings, futures, errors and callback
 * objects can be driven across the library boundary. Synchronous entry points run inside
 * `exported`, lift their arguments, then look up the handle and lower the result. Asynchronous
 * ones adopt the handle and give spawn_call a coroutine to run and a function that turns its
 * result into a FutureOutcome. Gates link the two styles: a synchronous open_gate completes a
 * pending wait_gate through tables shared under one mutex.
 */
#include <map>
#include <mutex>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/base/totp_setup.h"
#include "core/ffi/api_codec.h"
#include "core/ffi/async_call.h"
#include "core/ffi/call.h"
#include "core/ffi/foreign_callbacks.h"
#include "tests/support/core_probe/probe_flat.h"

using namespace orvane;
using namespace orvane::ffi;
namespace asio = boost::asio;

namespace {

// Gates that asynchronous calls wait on until a sync call opens them.
class Probe {
 public:
  // Checks for an opened gate and registers the timer under one lock, so an open_gate on another
  // thread either has its text seen here or finds the timer to cancel. Gate 0 skips the tables
  // altogether.
  asio::awaitable<AsyncOutcome<std::string>> wait_gate(std::uint64_t gate) {
    if (gate == 0) co_return std::string("now");
    // The timer serves as a wake-up signal: with its expiry at the largest time point, it is
    // cancellation that ends the wait. It is shared because the table and the cancelling handler
    // hold it as well as this coroutine.
    auto timer = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor,
                                                      asio::steady_timer::time_point::max());
    {
      // This scope must close before the co_await below. A mutex held across the suspension would
      // block open_gate, the very call that ends the wait, and could be unlocked on a different
      // thread.
      std::lock_guard guard(lock_);
      auto it = opened_.find(gate);
      if (it != opened_.end()) co_return it->second;
      waiters_[gate] = timer;
    }
    boost::system::error_code ec;
    // Cancelling the timer completes the wait with an error, which would be thrown without
    // redirect_error. The code in `ec` is not examined, because the table decides the outcome.
    co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
    std::lock_guard guard(lock_);
    auto it = opened_.find(gate);
    // Reached when something other than open_gate ended the wait; the caller then gets a Session
    // error, not an empty text.
    if (it == opened_.end()) co_return tl::unexpected(OrvaneError::Session("gate never opened"));
    co_return it->second;
  }

  // Stores the text before waking the waiter, which looks it up on resuming. The entry stays, so a
  // later wait on the same gate returns at once, and opening the gate again replaces the text.
  void open_gate(std::uint64_t gate, std::string text) {
    std::shared_ptr<asio::steady_timer> waiter;
    {
      std::lock_guard guard(lock_);
      opened_[gate] = std::move(text);
      auto it = waiters_.find(gate);
      if (it != waiters_.end()) waiter = it->second;
    }
    // An asio timer must not be used from several threads at once, so the cancel is posted to the
    // timer's own executor. The handler's copy of the pointer keeps the timer alive until it has
    // run.
    if (waiter) asio::post(waiter->get_executor(), [waiter] { waiter->cancel(); });
  }

 private:
  std::mutex lock_;
  std::map<std::uint64_t, std::string> opened_;
  std::map<std::uint64_t, std::shared_ptr<asio::steady_timer>> waiters_;
};

// Its answers can be predicted from the input: descriptor 4 is accepted and 7 refused, and
// configure_tunnel returns the MTU as its descriptor, so 1280 comes back as 1280.
class EvenPlatform final : public Platform {
 public:
  bool protect_socket(std::int32_t fd) override { return fd % 2 == 0; }
  tl::expected<std::int32_t, OrvaneError> configure_tunnel(const types::TunnelConfig& c) override {
    return c.mtu;
  }
  void on_state_change(types::SessionState) override {}
  void on_peers_update(const std::vector<types::PeerInfo>&) override {}
  void on_networks_update(const std::vector<types::NetworkInfo>&) override {}
};

// Coroutine bodies live outside the exported functions: GCC mangles coroutine lambdas inside
// extern "C" functions into clashing names.
asio::awaitable<AsyncOutcome<std::string>> wait_gate_body(
    tl::expected<ObjectRef<Probe>, HandleError> self, std::uint64_t gate) {
  // The asynchronous exports have no CallStatus, so a stale handle is reported through the future.
  // `self` is a by-value parameter and thus lives in the coroutine frame, holding its reference
  // for the whole wait.
  if (!self) co_return tl::unexpected(OrvaneError::Session("stale probe handle"));
  co_return co_await (*self)->wait_gate(gate);
}

// Covers two ways to fail: a non-zero `panic` throws out of the coroutine, while 0 returns an
// ordinary error value.
asio::awaitable<AsyncOutcome<void>> fail_body(std::int8_t panic) {
  if (panic != 0) throw std::runtime_error("secret-token-in-panic");
  co_return tl::unexpected(OrvaneError::Session("probe"));
}

asio::awaitable<AsyncOutcome<bool>> is_even_body(std::uint64_t value) {
  co_return value % 2 == 0;
}

FutureOutcome string_outcome(std::string text) {
  FutureOutcome outcome;
  outcome.buffer = lower_string(text);
  return outcome;
}

}  // namespace

namespace orvane {
// The specialisation must be declared before anything instantiates object_kind<Probe>, hence its
// place above the exports. The function-local static gives each call the same ObjectKind.
template <>
const ObjectKind& object_kind<Probe>() {
  static const ObjectKind kind{"Probe"};
  return kind;
}
}  // namespace orvane

extern "C" {

ORVANE_CORE_EXPORT uint64_t orvane_client_core_fn_constructor_probe_new(CallStatus* status) {
  return exported(status, [] { return make_object<Probe>().into_handle(); });
}

// Returns the number it was given, so a clone cannot be told from the original by value.
ORVANE_CORE_EXPORT uint64_t orvane_client_core_fn_clone_probe(uint64_t handle, CallStatus* status) {
  return exported(status, [&] {
    if (!clone_handle<Probe>(handle)) throw Panic("stale probe handle");
    return handle;
  });
}

ORVANE_CORE_EXPORT void orvane_client_core_fn_free_probe(uint64_t handle, CallStatus* status) {
  exported(status, [&] {
    if (!free_handle<Probe>(handle)) throw Panic("stale probe handle");
  });
}

ORVANE_CORE_EXPORT CoreBuffer orvane_client_core_fn_method_probe_echo(uint64_t handle,
                                                                      CoreBuffer text,
                                                                      CallStatus* status) {
  return exported(status, [&] {
    // The text is lifted before the handle is looked up, but its result is unwrapped only
    // afterwards by lift_arg. With both invalid, the handle is therefore the one reported.
    auto lifted = lift_string(text);
    auto self = lift_object<Probe>("self", handle);
    auto arg = lift_arg("text", std::move(lifted));
    return finish(status, guarded([&]() -> tl::expected<std::string, OrvaneError> {
                    if (arg == "busy") return tl::unexpected(OrvaneError(OrvaneError::Case::Busy));
                    if (arg == "panic") throw std::runtime_error("secret-token-in-panic");
                    return arg;
                  }),
                  [](const std::string& v) { return lower_string(v); });
  });
}

ORVANE_CORE_EXPORT CoreFuture orvane_client_core_fn_method_probe_wait_gate(uint64_t handle,
                                                                           uint64_t gate) {
  auto self = adopt_handle<Probe>(handle);
  // This lambda is not itself a coroutine: it moves its captures into wait_gate_body's parameters,
  // which outlive the lambda. Moving `self` out is why it is mutable.
  return spawn_call<std::string>(
      FutureKind::buffer,
      [self = std::move(self), gate]() mutable { return wait_gate_body(std::move(self), gate); },
      [](std::string text) { return string_outcome(std::move(text)); });
}

ORVANE_CORE_EXPORT void orvane_client_core_fn_method_probe_open_gate(uint64_t handle, uint64_t gate,
                                                                     CoreBuffer text,
                                                                     CallStatus* status) {
  exported(status, [&] {
    auto lifted = lift_string(text);
    auto self = lift_object<Probe>("self", handle);
    self->open_gate(gate, lift_arg("text", std::move(lifted)));
  });
}

ORVANE_CORE_EXPORT CoreFuture orvane_client_core_fn_method_probe_fail_async(uint64_t handle,
                                                                            int8_t panic) {
  // The reference is not passed to the body, so the pending call does not keep the Probe alive.
  auto self = adopt_handle<Probe>(handle);
  return spawn_call<void>(
      FutureKind::void_, [panic] { return fail_body(panic); },
      [](auto&&...) { return FutureOutcome{}; });
}

ORVANE_CORE_EXPORT CoreFuture orvane_client_core_fn_method_probe_is_even(uint64_t handle,
                                                                         uint64_t value) {
  auto self = adopt_handle<Probe>(handle);
  // `value` is captured a second time because the result alone cannot select the byte: 2 gives 2,
  // 4 gives 1 and 3 gives 0.
  return spawn_call<bool>(
      FutureKind::i8, [value] { return is_even_body(value); },
      [value](bool even) {
        FutureOutcome outcome;
        // Any non-zero byte means true; 2 shows that the reader does not insist on 1.
        outcome.bits = even ? (value == 2 ? 2 : 1) : 0;
        return outcome;
      });
}

ORVANE_CORE_EXPORT int32_t orvane_client_core_fn_method_probe_configure(uint64_t handle,
                                                                        uint64_t platform,
                                                                        CoreBuffer config,
                                                                        CallStatus* status) {
  return exported(status, [&] {
    auto lifted = lift<types::TunnelConfig>(config);
    auto target = lift_callback_platform(platform);
    auto self = lift_object<Probe>("self", handle);
    auto host = lift_arg("platform", std::move(target));
    auto cfg = lift_arg("config", std::move(lifted));
    return finish(status, guarded([&]() -> tl::expected<std::int32_t, OrvaneError> {
                    auto fd = host->configure_tunnel(cfg);
                    // Connected is announced only after configure_tunnel succeeded; on failure the
                    // platform sees no state change and its error goes to the caller.
                    if (fd) host->on_state_change(types::SessionState::Connected);
                    return fd;
                  }),
                  [](std::int32_t fd) { return fd; });
  });
}

ORVANE_CORE_EXPORT int8_t orvane_client_core_fn_method_probe_protect(uint64_t handle,
                                                                     uint64_t platform, int32_t fd,
                                                                     CallStatus* status) {
  // The return type is spelled out because the conditional expression below has type int.
  return exported(status, [&]() -> int8_t {
    auto target = lift_callback_platform(platform);
    auto self = lift_object<Probe>("self", handle);
    return lift_arg("platform", std::move(target))->protect_socket(fd) ? 1 : 0;
  });
}

ORVANE_CORE_EXPORT void orvane_client_core_fn_method_probe_announce(uint64_t handle,
                                                                    uint64_t listener,
                                                                    CallStatus* status) {
  exported(status, [&] {
    auto target = lift_callback_listener(listener);
    auto self = lift_object<Probe>("self", handle);
    auto l = lift_arg("listener", std::move(target));
    // Fixed, distinct arguments let a listener check both the values and the order it received.
    l->on_address_changed("peer.example", "100.64.0.1");
    l->on_connected();
    l->on_connecting();
    l->on_disconnecting();
    l->on_disconnected();
    l->on_peers_list_changed(3);
    l->on_policy_verified();
  });
}

ORVANE_CORE_EXPORT void orvane_client_core_fn_method_probe_sign_in(uint64_t handle, uint64_t auth,
                                                                   CallStatus* status) {
  exported(status, [&] {
    auto target = lift_callback_auth(auth);
    auto self = lift_object<Probe>("self", handle);
    auto a = lift_arg("auth", std::move(target));
    a->on_error(OrvaneError(OrvaneError::Case::SsoRejected));
    a->show_device_code("https://idp.example/device", "ABCD-EFGH");
    a->open_url("https://idp.example/authorize");
  });
}

ORVANE_CORE_EXPORT CoreBuffer orvane_client_core_fn_method_probe_totp(uint64_t handle,
                                                                      CoreBuffer uri,
                                                                      CoreBuffer secret,
                                                                      CallStatus* status) {
  return exported(status, [&] {
    auto u = lift_string(uri);
    auto s = lift_string(secret);
    auto self = lift_object<Probe>("self", handle);
    step_up::SecondFactorEnrolmentOutcome outcome{
        step_up::SecondFactorEnrolmentOutcome::Totp{make_object<step_up::TotpSetup>(
            lift_arg("uri", std::move(u)), lift_arg("secret", std::move(s)))}};
    return lower(outcome);
  });
}

ORVANE_CORE_EXPORT uint64_t orvane_client_core_fn_method_probe_core_platform(uint64_t handle,
                                                                             CallStatus* status) {
  return exported(status, [&] {
    // Looked up only to reject a stale handle; the new platform does not depend on the Probe.
    auto self = lift_object<Probe>("self", handle);
    return lower_callback(std::shared_ptr<Platform>(std::make_shared<EvenPlatform>()));
  });
}

// Takes neither handle nor status, so it can be read before a Probe exists and again after it is
// freed.
ORVANE_CORE_EXPORT uint64_t orvane_client_core_fn_func_probe_live_objects(void) {
  return live_object_count();
}

ORVANE_CORE_EXPORT uint64_t orvane_client_core_fn_func_probe_live_futures(void) {
  return live_future_count();
}

}  // extern "C"
