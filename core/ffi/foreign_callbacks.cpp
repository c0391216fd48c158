/*
 * Lets the core call objects that the host implements, and passes callback objects across the
 * interface as handles. The host first registers a function table per interface; a proxy then
 * holds a handle and forwards its methods through that table with a fresh status, which is checked
 * on return. A bad status surfaces as Panic, except in configure_tunnel, which returns an error
 * value. A proxy owns its handle and frees it in its destructor, while lowering a proxy clones the
 * handle so that both sides hold their own.
 */
#include "core/ffi/foreign_callbacks.h"

#include <string>

#include "core/ffi/api_codec.h"
#include "core/ffi/call.h"
#include "core/ffi/core_buffer.h"

namespace orvane {

template <>
const ObjectKind& object_kind<ffi::CoreCallbackObject<Platform>>() {
  static const ObjectKind kind{"Platform"};
  return kind;
}
template <>
const ObjectKind& object_kind<ffi::CoreCallbackObject<ConnectionListener>>() {
  static const ObjectKind kind{"ConnectionListener"};
  return kind;
}
template <>
const ObjectKind& object_kind<ffi::CoreCallbackObject<AuthCallbacks>>() {
  static const ObjectKind kind{"AuthCallbacks"};
  return kind;
}

namespace ffi {
namespace {

// These hold bare pointers, so a registered table must outlive the proxies that use it.
// Registering again redirects existing proxies too, since they look the table up at each call.
std::atomic<const PlatformCallbackTable*> platform_table{nullptr};
std::atomic<const ConnectionListenerCallbackTable*> listener_table{nullptr};
std::atomic<const AuthCallbacksCallbackTable*> auth_table{nullptr};

template <typename Table>
const Table& table_of(const std::atomic<const Table*>& cell) {
  // Pairs with the release store in register_table: a thread that sees the pointer also sees the
  // table contents written before it was registered.
  const Table* table = cell.load(std::memory_order_acquire);
  if (table == nullptr) throw Panic("foreign callback table was not set");
  return *table;
}

std::string status_text(const CallStatus& status) {
  OwnedBuffer owned(status.error_buf);
  return std::string(reinterpret_cast<const char*>(owned.bytes().data()), owned.bytes().size());
}

// The outcome of an operation that cannot fail: anything but success is a broken contract.
void expect_success(CallStatus& status) {
  if (status.code == ORVANE_CALL_SUCCESS) return;
  if (status.code == ORVANE_CALL_ERROR) {
    // Only frees the serialised error as the throw unwinds; its contents are not read.
    OwnedBuffer released(status.error_buf);
    throw Panic("Callback interface method returned unexpected error");
  }
  throw Panic("Callback interface failure: " + status_text(status));
}

template <typename Interface, typename Foreign, typename Table>
LiftResult<std::shared_ptr<Interface>> lift_callback(std::uint64_t handle,
                                                     const std::atomic<const Table*>& cell) {
  // The lowest bit tells who made the handle: 7 is odd and gets a host proxy, 8 is even and is
  // adopted as a core object.
  if ((handle & 1) == 0) {
    auto ref = adopt_handle<CoreCallbackObject<Interface>>(handle);
    if (!ref) return tl::unexpected(LiftError{std::string(to_string(ref.error()))});
    // The result shares ownership of the implementation, so it does not depend on the adopted
    // reference, which ends here.
    return (*ref)->impl;
  }
  // Looked up before the proxy exists, so a missing table is reported on lifting and not at the
  // first method call, and the catch below has it at hand.
  const Table& table = table_of(cell);
  try {
    return std::shared_ptr<Interface>(std::make_shared<Foreign>(handle));
  } catch (...) {
    // No proxy was built whose destructor would free the handle, so it is freed here.
    table.free(handle);
    throw;
  }
}

template <typename Interface, typename Foreign, typename Table>
std::uint64_t lower_callback_of(const std::shared_ptr<Interface>& object,
                                const std::atomic<const Table*>& cell) {
  // A host object goes back under a clone of its own handle instead of being wrapped again; the
  // proxy keeps its handle and frees it later.
  if (auto* foreign = dynamic_cast<Foreign*>(object.get())) {
    return table_of(cell).clone(foreign->handle());
  }
  return make_object<CoreCallbackObject<Interface>>(CoreCallbackObject<Interface>{object})
      .new_handle();
}

}  // namespace

void register_table(const PlatformCallbackTable* t) {
  platform_table.store(t, std::memory_order_release);
}
void register_table(const ConnectionListenerCallbackTable* t) {
  listener_table.store(t, std::memory_order_release);
}
void register_table(const AuthCallbacksCallbackTable* t) {
  auth_table.store(t, std::memory_order_release);
}

// Loads the table directly because table_of throws, and an exception leaving a destructor ends the
// process. The other two proxies do the same.
ForeignPlatform::~ForeignPlatform() {
  if (const auto* table = platform_table.load(std::memory_order_acquire)) table->free(handle_);
}

bool ForeignPlatform::protect_socket(std::int32_t fd) {
  CallStatus status{};
  std::int8_t out = 0;
  table_of(platform_table).protect_socket(handle_, fd, &out, &status);
  expect_success(status);
  // A byte such as 2 is refused rather than read as true.
  if (out != 0 && out != 1) throw Panic("Callback interface failure: unexpected byte for Boolean");
  return out == 1;
}

tl::expected<std::int32_t, OrvaneError> ForeignPlatform::configure_tunnel(
    const types::TunnelConfig& config) {
  CallStatus status{};
  std::int32_t out = 0;
  // The table is looked up before the argument is lowered, so a missing table throws before a
  // buffer is allocated. The buffer is not released here, which leaves that to the host.
  table_of(platform_table).configure_tunnel(handle_, lower(config), &out, &status);
  if (status.code != ORVANE_CALL_SUCCESS) {
    // The host's report is not decoded: every failed configuration reads the same.
    OwnedBuffer released(status.error_buf);
    return tl::unexpected(OrvaneError::Platform("foreign tunnel configuration failed"));
  }
  // Zero and above count as success; a negative value is a failure even under a success status.
  if (out < 0) return tl::unexpected(OrvaneError::Platform("foreign tunnel configuration failed"));
  return out;
}

void ForeignPlatform::on_state_change(types::SessionState state) {
  CallStatus status{};
  table_of(platform_table).on_state_change(handle_, lower(state), nullptr, &status);
  expect_success(status);
}

void ForeignPlatform::on_peers_update(const std::vector<types::PeerInfo>& peers) {
  CallStatus status{};
  table_of(platform_table).on_peers_update(handle_, lower(peers), nullptr, &status);
  expect_success(status);
}

void ForeignPlatform::on_networks_update(const std::vector<types::NetworkInfo>& networks) {
  CallStatus status{};
  table_of(platform_table).on_networks_update(handle_, lower(networks), nullptr, &status);
  expect_success(status);
}

ForeignConnectionListener::~ForeignConnectionListener() {
  if (const auto* table = listener_table.load(std::memory_order_acquire)) table->free(handle_);
}

void ForeignConnectionListener::on_address_changed(const std::string& fqdn, const std::string& ip) {
  CallStatus status{};
  table_of(listener_table)
      .on_address_changed(handle_, lower_string(fqdn), lower_string(ip), nullptr, &status);
  expect_success(status);
}

// The name serves as both method and table entry, so the two must be spelled alike. These events
// carry no arguments and return nothing, hence the null out pointer.
#define ORVANE_LISTENER_EVENT(name)                           \
  void ForeignConnectionListener::name() {                    \
    CallStatus status{};                                      \
    table_of(listener_table).name(handle_, nullptr, &status); \
    expect_success(status);                                   \
  }
ORVANE_LISTENER_EVENT(on_connected)
ORVANE_LISTENER_EVENT(on_connecting)
ORVANE_LISTENER_EVENT(on_disconnecting)
ORVANE_LISTENER_EVENT(on_disconnected)
ORVANE_LISTENER_EVENT(on_policy_verified)
#undef ORVANE_LISTENER_EVENT

void ForeignConnectionListener::on_peers_list_changed(std::int64_t number_of_peers) {
  CallStatus status{};
  table_of(listener_table).on_peers_list_changed(handle_, number_of_peers, nullptr, &status);
  expect_success(status);
}

ForeignAuthCallbacks::~ForeignAuthCallbacks() {
  if (const auto* table = auth_table.load(std::memory_order_acquire)) table->free(handle_);
}

void ForeignAuthCallbacks::open_url(const std::string& url) {
  CallStatus status{};
  table_of(auth_table).open_url(handle_, lower_string(url), nullptr, &status);
  expect_success(status);
}

void ForeignAuthCallbacks::show_device_code(const std::string& verification_url,
                                            const std::string& user_code) {
  CallStatus status{};
  table_of(auth_table)
      .show_device_code(handle_, lower_string(verification_url), lower_string(user_code), nullptr,
                        &status);
  expect_success(status);
}

void ForeignAuthCallbacks::on_error(const OrvaneError& error) {
  CallStatus status{};
  // Sends the same layout as a status 1 error buffer: index, then display text.
  table_of(auth_table).on_error(handle_, lower_error(error), nullptr, &status);
  expect_success(status);
}

LiftResult<std::shared_ptr<Platform>> lift_callback_platform(std::uint64_t handle) {
  return lift_callback<Platform, ForeignPlatform>(handle, platform_table);
}
LiftResult<std::shared_ptr<ConnectionListener>> lift_callback_listener(std::uint64_t handle) {
  return lift_callback<ConnectionListener, ForeignConnectionListener>(handle, listener_table);
}
LiftResult<std::shared_ptr<AuthCallbacks>> lift_callback_auth(std::uint64_t handle) {
  return lift_callback<AuthCallbacks, ForeignAuthCallbacks>(handle, auth_table);
}

// The overloads pair each interface with its own proxy type and table; mixing them would hand a
// handle to the wrong host functions.
std::uint64_t lower_callback(const std::shared_ptr<Platform>& object) {
  return lower_callback_of<Platform, ForeignPlatform>(object, platform_table);
}
std::uint64_t lower_callback(const std::shared_ptr<ConnectionListener>& object) {
  return lower_callback_of<ConnectionListener, ForeignConnectionListener>(object, listener_table);
}
std::uint64_t lower_callback(const std::shared_ptr<AuthCallbacks>& object) {
  return lower_callback_of<AuthCallbacks, ForeignAuthCallbacks>(object, auth_table);
}

}  // namespace ffi
}  // namespace orvane
