// The exported flat functions of the core library. Each lifts its arguments, runs the operation
// and lowers the outcome; nothing unwinds past these frames.
//
// An API object joins by: its `op` lines in core/ffi/api/orvane_api.idl (checksums on both
// sides), an `object_kind` for its type, clone and free through `clone_object`/`free_object`,
// and one function per method: `exported` around `lift_object` for the receiver, `lift_arg` for
// each argument, `guarded` around the body and `finish` for the outcome; an asynchronous method
// returns `spawn_call(...)` instead.
#include <cstring>

#include "core/base/diagnostics.h"
#include "core/base/record_text.h"
#include "core/base/totp_setup.h"
#include "core/ffi/api_codec.h"
#include "core/ffi/call.h"
#include "core/ffi/core_buffer.h"
#include "core/ffi/core_future.h"
#include "core/ffi/foreign_callbacks.h"
#include "core/ffi/orvane_client_core.h"
#include "core/mgmt_client/system_info.h"

using namespace orvane;
using namespace orvane::ffi;

namespace {

// Forms the C boundary of the core: buffers, futures, callback objects, the TOTP setup object and
// debug text for records. Encoded arguments arrive as CoreBuffer and are decoded before the
// operation sees them, and encoded results leave in a buffer that the host later hands back to be
// freed. Object methods find their receiver through its handle, while records travel whole and
// need none. For asynchronous work the host polls a future, completes it and frees it, using the
// functions of one kind throughout. Callbacks run both ways: the host registers tables for its own
// implementations, and calls core-made ones through the method exports here.
constexpr std::uint32_t kContractVersion = 30;

// Serves records, which have no handle: the whole value arrives encoded, is decoded into a
// temporary T and turned into text. The label "self" names the value in a decoding failure, since
// the record plays the part of the receiver.
template <typename T>
CoreBuffer record_text(CoreBuffer self_value, CallStatus* status) {
  return exported(status, [&] {
    auto record = lift_arg("self", lift<T>(self_value));
    return lower_string(debug_text(record));
  });
}

// Returns the handle it was given, not a new number: a clone is one more reference under the same
// value. If the host clones handle 8, it gets 8 back and now owes two releases of 8. T must be
// named by the caller, because the integer does not carry its type. A refused clone becomes a
// Panic, which exported turns into a status.
template <typename T>
std::uint64_t clone_object(std::uint64_t handle, CallStatus* status) {
  return exported(status, [&] {
    auto cloned = clone_handle<T>(handle);
    if (!cloned) throw Panic(std::string(to_string(cloned.error())));
    return handle;
  });
}

// Releases one reference. The error is thrown and not dropped, so a handle that cannot be freed
// reaches the host as a failed status although the function returns nothing.
template <typename T>
void free_object(std::uint64_t handle, CallStatus* status) {
  exported(status, [&] {
    auto freed = free_handle<T>(handle);
    if (!freed) throw Panic(std::string(to_string(freed.error())));
  });
}

// Resolves a handle to a core-made callback object and copies its impl pointer out. The returned
// shared_ptr holds its own share, so the implementation stays alive through the call made on it
// even if the handle's reference was the last one.
template <typename Interface>
std::shared_ptr<Interface> core_callback(std::uint64_t handle) {
  return lift_object<CoreCallbackObject<Interface>>("self", handle)->impl;
}

}  // namespace

extern "C" {

// Has no status and no exported wrapper because returning a constant cannot fail.
ORVANE_CORE_EXPORT uint32_t orvane_client_core_contract_version(void) {
  return kContractVersion;
}

ORVANE_CORE_EXPORT CoreBuffer orvane_client_core_buffer_alloc(uint64_t size, CallStatus* status) {
  return exported(status, [&] { return alloc_buffer(size); });
}

// Copies borrowed bytes into a buffer of the core's own, so the caller keeps its memory and may
// reuse it after the return.
ORVANE_CORE_EXPORT CoreBuffer orvane_client_core_buffer_from_bytes(BorrowedBytes bytes,
                                                                   CallStatus* status) {
  return exported(status, [&] {
    // Has to come before the cast to size_t below: a length of -1 would turn into the largest
    // size_t value and the copy would run far past the data.
    if (bytes.len < 0) throw Panic("bytes length negative or overflowed");
    // A null pointer is accepted together with length 0, which is how a host may pass an empty
    // sequence; null with length 5 is refused before the copy reads through it.
    if (bytes.data == nullptr && bytes.len != 0) throw Panic("null bytes with a non-zero length");
    return copy_into_buffer({bytes.data, static_cast<std::size_t>(bytes.len)});
  });
}

ORVANE_CORE_EXPORT void orvane_client_core_buffer_free(CoreBuffer buffer, CallStatus* status) {
  exported(status, [&] { release_buffer(buffer); });
}

// The buffer comes in by value, so the caller's struct cannot be updated in place. The caller goes
// on with the returned buffer and drops the one it passed.
ORVANE_CORE_EXPORT CoreBuffer orvane_client_core_buffer_reserve(CoreBuffer buffer,
                                                                uint64_t additional,
                                                                CallStatus* status) {
  return exported(status, [&] { return reserve_buffer(buffer, additional); });
}

// Stamps out poll, complete, free and cancel for one result kind; the kind is pasted into the
// symbol name and also selects the FutureKind, so the two cannot drift apart. On failure, complete
// copies the code and error buffer to the status and returns a zero value that the host must
// ignore. On success it leaves the status untouched, so the host has to pass one that already
// reads as success. The last parameter is the statement text that ends complete; it may hold
// semicolons, but a comma outside parentheses would split it into extra arguments.
#define ORVANE_FUTURE_EXPORTS(kind, type, from_outcome)                                   \
  ORVANE_CORE_EXPORT void orvane_client_core_future_poll_##kind(                          \
      CoreFuture future, ContinuationCallback callback, uint64_t data) {                  \
    poll_future(future, FutureKind::kind, callback, data);                                \
  }                                                                                       \
  ORVANE_CORE_EXPORT type orvane_client_core_future_complete_##kind(CoreFuture future,    \
                                                                    CallStatus* status) { \
    FutureOutcome outcome = complete_future(future, FutureKind::kind);                    \
    if (outcome.code != ORVANE_CALL_SUCCESS) {                                            \
      status->code = outcome.code;                                                        \
      status->error_buf = outcome.error;                                                  \
      return type{};                                                                      \
    }                                                                                     \
    from_outcome;                                                                         \
  }                                                                                       \
  ORVANE_CORE_EXPORT void orvane_client_core_future_free_##kind(CoreFuture future) {      \
    free_future(future, FutureKind::kind);                                                \
  }                                                                                       \
  ORVANE_CORE_EXPORT void orvane_client_core_future_cancel_##kind(CoreFuture future) {    \
    cancel_future(future, FutureKind::kind);                                              \
  }

// Narrows the shared bits field to the wanted width. Bits ending in the byte FF give 255 as
// uint8_t and -1 as int8_t, so signed and unsigned kinds can use the same storage.
#define ORVANE_INTEGER_OUTCOME(type) return static_cast<type>(outcome.bits)
// The integer kinds cast the bits, while the floating kinds copy the bit pattern, since a cast
// would convert the number: 0x3F800000 must come out as 1.0f, not as 1065353216.0f. For f32 the
// value is cut to 32 bits first, so the copy takes the low half on either byte order. The buffer
// kind replaces a null data pointer with empty_buffer(), which gives the host a proper empty
// buffer.
ORVANE_FUTURE_EXPORTS(u8, uint8_t, ORVANE_INTEGER_OUTCOME(uint8_t))
ORVANE_FUTURE_EXPORTS(i8, int8_t, ORVANE_INTEGER_OUTCOME(int8_t))
ORVANE_FUTURE_EXPORTS(u16, uint16_t, ORVANE_INTEGER_OUTCOME(uint16_t))
ORVANE_FUTURE_EXPORTS(i16, int16_t, ORVANE_INTEGER_OUTCOME(int16_t))
ORVANE_FUTURE_EXPORTS(u32, uint32_t, ORVANE_INTEGER_OUTCOME(uint32_t))
ORVANE_FUTURE_EXPORTS(i32, int32_t, ORVANE_INTEGER_OUTCOME(int32_t))
ORVANE_FUTURE_EXPORTS(u64, uint64_t, ORVANE_INTEGER_OUTCOME(uint64_t))
ORVANE_FUTURE_EXPORTS(i64, int64_t, ORVANE_INTEGER_OUTCOME(int64_t))
ORVANE_FUTURE_EXPORTS(f32, float, float v; const auto b = static_cast<uint32_t>(outcome.bits);
                      std::memcpy(&v, &b, sizeof v); return v)
ORVANE_FUTURE_EXPORTS(f64, double, double v; std::memcpy(&v, &outcome.bits, sizeof v); return v)
ORVANE_FUTURE_EXPORTS(buffer, CoreBuffer,
                      return outcome.buffer.data ? outcome.buffer : empty_buffer())
#undef ORVANE_INTEGER_OUTCOME
#undef ORVANE_FUTURE_EXPORTS

ORVANE_CORE_EXPORT void orvane_client_core_future_poll_void(CoreFuture future,
                                                            ContinuationCallback callback,
                                                            uint64_t data) {
  // The void family is written out by hand because void is a keyword: the macro would paste it
  // into FutureKind::void, which does not compile, hence void_. There is also no value to return.
  poll_future(future, FutureKind::void_, callback, data);
}
ORVANE_CORE_EXPORT void orvane_client_core_future_complete_void(CoreFuture future,
                                                                CallStatus* status) {
  FutureOutcome outcome = complete_future(future, FutureKind::void_);
  // Writes to the status on failure only; after a success the host sees whatever it put there
  // before the call.
  if (outcome.code != ORVANE_CALL_SUCCESS) {
    status->code = outcome.code;
    status->error_buf = outcome.error;
  }
}
ORVANE_CORE_EXPORT void orvane_client_core_future_free_void(CoreFuture future) {
  free_future(future, FutureKind::void_);
}
ORVANE_CORE_EXPORT void orvane_client_core_future_cancel_void(CoreFuture future) {
  cancel_future(future, FutureKind::void_);
}

ORVANE_CORE_EXPORT CoreBuffer orvane_client_core_fn_func_version(CallStatus* status) {
  // Goes through guarded and finish like a fallible operation, although the body only copies a
  // constant, so the string is lowered on the same path as other results.
  return exported(status, [&] {
    return finish(status, guarded([&]() -> tl::expected<std::string, OrvaneError> {
                    return std::string(kCoreVersion);
                  }),
                  [](const std::string& v) { return lower_string(v); });
  });
}

// Decodes a TunnelConfig and encodes it again with no work in between, so a host can check that
// both sides agree on the record's layout by comparing what it sent with what it gets.
ORVANE_CORE_EXPORT CoreBuffer orvane_client_core_fn_func_binding_smoke(CoreBuffer config,
                                                                       CallStatus* status) {
  return exported(status, [&] {
    // Decoding happens outside guarded, so a malformed config is dealt with by exported as a bad
    // argument and not as an OrvaneError of the operation.
    auto lifted = lift_arg("config", lift<types::TunnelConfig>(config));
    // The lambda captures by reference and moves the record out, which leaves lifted empty or
    // unspecified; it must not be read after this point.
    return finish(status, guarded([&]() -> tl::expected<types::TunnelConfig, OrvaneError> {
                    return std::move(lifted);
                  }),
                  [](const types::TunnelConfig& v) { return lower(v); });
  });
}

ORVANE_CORE_EXPORT void orvane_client_core_fn_func_set_persistent_hostname(CoreBuffer name,
                                                                           CallStatus* status) {
  exported(status, [&] {
    // The optional keeps "no name" apart from an empty name, and the value is passed on as it
    // came.
    auto lifted = lift_arg("name", lift<std::optional<std::string>>(name));
    // A void outcome has nothing to lower, so finish gets no lowering function here.
    finish(status, guarded([&]() -> tl::expected<void, OrvaneError> {
             mgmt_client::system_info::set_persistent_hostname(lifted);
             return {};
           }));
  });
}

// The table's pointer type picks the register_table overload, so each of the three exports has the
// same body. They take no status, which leaves the host no error to read after registering.
ORVANE_CORE_EXPORT void orvane_client_core_fn_init_callback_vtable_platform(
    const PlatformCallbackTable* table) {
  register_table(table);
}
ORVANE_CORE_EXPORT void orvane_client_core_fn_init_callback_vtable_connectionlistener(
    const ConnectionListenerCallbackTable* table) {
  register_table(table);
}
ORVANE_CORE_EXPORT void orvane_client_core_fn_init_callback_vtable_authcallbacks(
    const AuthCallbacksCallbackTable* table) {
  register_table(table);
}

// The handles in this group name callback objects implemented in the core, wrapped in
// CoreCallbackObject. The wrapper has to appear in the type argument: the object behind the handle
// is the wrapper, not the interface itself.
ORVANE_CORE_EXPORT uint64_t orvane_client_core_fn_clone_platform(uint64_t h, CallStatus* s) {
  return clone_object<CoreCallbackObject<Platform>>(h, s);
}
ORVANE_CORE_EXPORT void orvane_client_core_fn_free_platform(uint64_t h, CallStatus* s) {
  free_object<CoreCallbackObject<Platform>>(h, s);
}
ORVANE_CORE_EXPORT uint64_t orvane_client_core_fn_clone_connectionlistener(uint64_t h,
                                                                           CallStatus* s) {
  return clone_object<CoreCallbackObject<ConnectionListener>>(h, s);
}
ORVANE_CORE_EXPORT void orvane_client_core_fn_free_connectionlistener(uint64_t h, CallStatus* s) {
  free_object<CoreCallbackObject<ConnectionListener>>(h, s);
}
ORVANE_CORE_EXPORT uint64_t orvane_client_core_fn_clone_authcallbacks(uint64_t h, CallStatus* s) {
  return clone_object<CoreCallbackObject<AuthCallbacks>>(h, s);
}
ORVANE_CORE_EXPORT void orvane_client_core_fn_free_authcallbacks(uint64_t h, CallStatus* s) {
  free_object<CoreCallbackObject<AuthCallbacks>>(h, s);
}

ORVANE_CORE_EXPORT int8_t orvane_client_core_fn_method_platform_protect_socket(uint64_t handle,
                                                                               int32_t fd,
                                                                               CallStatus* status) {
  // The explicit return type is needed because the conditional below has type int; without it the
  // lambda would yield an int and not the byte that the function returns.
  return exported(status, [&]() -> int8_t {
    return core_callback<Platform>(handle)->protect_socket(fd) ? 1 : 0;
  });
}

ORVANE_CORE_EXPORT int32_t orvane_client_core_fn_method_platform_configure_tunnel(
    uint64_t handle, CoreBuffer config, CallStatus* status) {
  return exported(status, [&] {
    // The buffer is taken up before the receiver is looked up, but the result is not examined
    // until lift_arg below. The buffer is thus dealt with even when the handle is bad, and if both
    // are wrong the failure names self and not config. The methods below that take buffers keep
    // this order.
    auto lifted = lift<types::TunnelConfig>(config);
    auto self = core_callback<Platform>(handle);
    // The method returns its own success or error, so finish takes it directly without guarded.
    // The descriptor is already a plain integer, and the lowering function hands it back
    // unchanged.
    return finish(status, self->configure_tunnel(lift_arg("config", std::move(lifted))),
                  [](std::int32_t fd) { return fd; });
  });
}

ORVANE_CORE_EXPORT void orvane_client_core_fn_method_platform_on_state_change(uint64_t handle,
                                                                              CoreBuffer state,
                                                                              CallStatus* status) {
  // A notification has no outcome to lower, so finish is left out; a failure reaches the status
  // only if something is thrown.
  exported(status, [&] {
    auto lifted = lift<types::SessionState>(state);
    auto self = core_callback<Platform>(handle);
    self->on_state_change(lift_arg("state", std::move(lifted)));
  });
}

ORVANE_CORE_EXPORT void orvane_client_core_fn_method_platform_on_peers_update(uint64_t handle,
                                                                              CoreBuffer peers,
                                                                              CallStatus* status) {
  // The whole list is decoded before the call, so the receiver gets either the complete set of
  // peers or no call.
  exported(status, [&] {
    auto lifted = lift<std::vector<types::PeerInfo>>(peers);
    auto self = core_callback<Platform>(handle);
    self->on_peers_update(lift_arg("peers", std::move(lifted)));
  });
}

ORVANE_CORE_EXPORT void orvane_client_core_fn_method_platform_on_networks_update(
    uint64_t handle, CoreBuffer networks, CallStatus* status) {
  exported(status, [&] {
    auto lifted = lift<std::vector<types::NetworkInfo>>(networks);
    auto self = core_callback<Platform>(handle);
    self->on_networks_update(lift_arg("networks", std::move(lifted)));
  });
}

ORVANE_CORE_EXPORT void orvane_client_core_fn_method_connectionlistener_on_address_changed(
    uint64_t handle, CoreBuffer fqdn, CoreBuffer ip, CallStatus* status) {
  exported(status, [&] {
    // Both texts are taken up before the receiver lookup can throw, so neither buffer is left
    // behind by a bad handle.
    auto fqdn_text = lift_string(fqdn);
    auto ip_text = lift_string(ip);
    auto self = core_callback<ConnectionListener>(handle);
    // C++ does not fix the order in which the two arguments are evaluated, so when both texts are
    // malformed either one may be the one reported.
    self->on_address_changed(lift_arg("fqdn", std::move(fqdn_text)),
                             lift_arg("ip", std::move(ip_text)));
  });
}

// The name is used for the exported symbol and for the member call, so it must match the interface
// method exactly. The call passes nothing, so only methods without parameters fit;
// on_peers_list_changed takes a count and is written out below.
#define ORVANE_LISTENER_EXPORT(name)                                              \
  ORVANE_CORE_EXPORT void orvane_client_core_fn_method_connectionlistener_##name( \
      uint64_t handle, CallStatus* status) {                                      \
    exported(status, [&] { core_callback<ConnectionListener>(handle)->name(); }); \
  }
ORVANE_LISTENER_EXPORT(on_connected)
ORVANE_LISTENER_EXPORT(on_connecting)
ORVANE_LISTENER_EXPORT(on_disconnecting)
ORVANE_LISTENER_EXPORT(on_disconnected)
ORVANE_LISTENER_EXPORT(on_policy_verified)
#undef ORVANE_LISTENER_EXPORT

ORVANE_CORE_EXPORT void orvane_client_core_fn_method_connectionlistener_on_peers_list_changed(
    uint64_t handle, int64_t number_of_peers, CallStatus* status) {
  // The count is a plain integer and needs no decoding, so the receiver lookup is the one step
  // before the call.
  exported(status, [&] {
    core_callback<ConnectionListener>(handle)->on_peers_list_changed(number_of_peers);
  });
}

ORVANE_CORE_EXPORT void orvane_client_core_fn_method_authcallbacks_open_url(uint64_t handle,
                                                                            CoreBuffer url,
                                                                            CallStatus* status) {
  exported(status, [&] {
    // The text is decoded in a statement of its own; placed inside the call, it would not run when
    // the receiver lookup throws first.
    auto text = lift_string(url);
    core_callback<AuthCallbacks>(handle)->open_url(lift_arg("url", std::move(text)));
  });
}

ORVANE_CORE_EXPORT void orvane_client_core_fn_method_authcallbacks_show_device_code(
    uint64_t handle, CoreBuffer verification_url, CoreBuffer user_code, CallStatus* status) {
  exported(status, [&] {
    auto url = lift_string(verification_url);
    auto code = lift_string(user_code);
    // The shared_ptr from core_callback is a temporary that lasts to the end of the full
    // expression, so the object cannot go away while the method runs.
    core_callback<AuthCallbacks>(handle)->show_device_code(
        lift_arg("verification_url", std::move(url)), lift_arg("user_code", std::move(code)));
  });
}

// The host sends an error as its variant index only, and the core has no reader for that form:
// a core-made AuthCallbacks cannot be handed an error from the host.
ORVANE_CORE_EXPORT void orvane_client_core_fn_method_authcallbacks_on_error(uint64_t handle,
                                                                            CoreBuffer error,
                                                                            CallStatus* status) {
  exported(status, [&] {
    // Takes ownership before anything can throw; the buffer is then released by the destructor as
    // the Panic unwinds, since no lift call consumes it here.
    OwnedBuffer released(error);
    // The result is dropped on purpose: the lookup uses up the receiver's reference as in the
    // other methods, and a bad handle is reported as such ahead of the Panic below.
    core_callback<AuthCallbacks>(handle);
    throw Panic("an error from the host cannot be delivered to a core-made callback object");
  });
}

// This handle names the TotpSetup itself, with no CoreCallbackObject around it, so the type
// argument differs from that of the callback exports above.
ORVANE_CORE_EXPORT uint64_t orvane_client_core_fn_clone_totpsetup(uint64_t h, CallStatus* s) {
  return clone_object<step_up::TotpSetup>(h, s);
}
ORVANE_CORE_EXPORT void orvane_client_core_fn_free_totpsetup(uint64_t h, CallStatus* s) {
  free_object<step_up::TotpSetup>(h, s);
}
ORVANE_CORE_EXPORT CoreBuffer orvane_client_core_fn_method_totpsetup_secret(uint64_t handle,
                                                                            CallStatus* status) {
  return exported(status, [&] {
    auto self = lift_object<step_up::TotpSetup>("self", handle);
    // The revealed text is copied into an ordinary buffer. From here on the host holds the secret
    // in plain form and has to keep it out of logs until it frees the buffer.
    return lower_string(self->secret().reveal());
  });
}
ORVANE_CORE_EXPORT CoreBuffer orvane_client_core_fn_method_totpsetup_uri(uint64_t handle,
                                                                         CallStatus* status) {
  return exported(status, [&] {
    auto self = lift_object<step_up::TotpSetup>("self", handle);
    // The URI sits behind reveal() just as the secret does, so its buffer calls for the same care.
    return lower_string(self->uri().reveal());
  });
}

// Takes the lower-case name for the symbol and the C++ type for decoding as separate arguments,
// because the preprocessor cannot derive one from the other. A mismatched pair would still compile
// and decode the bytes as the wrong record.
#define ORVANE_TRAIT_DEBUG_EXPORT(lower_name, type)                                      \
  ORVANE_CORE_EXPORT CoreBuffer orvane_client_core_fn_method_##lower_name##_trait_debug( \
      CoreBuffer self_value, CallStatus* status) {                                       \
    return record_text<type>(self_value, status);                                        \
  }
// One line per record that offers debug text. A new record needs a line here, a lift for its type
// and a debug_text that accepts it; clone and free exports are not needed, since the record
// travels by value.
ORVANE_TRAIT_DEBUG_EXPORT(connectiondiag, types::ConnectionDiag)
ORVANE_TRAIT_DEBUG_EXPORT(controlplanediag, types::ControlPlaneDiag)
ORVANE_TRAIT_DEBUG_EXPORT(diagnostics, types::Diagnostics)
ORVANE_TRAIT_DEBUG_EXPORT(domaininfo, types::DomainInfo)
ORVANE_TRAIT_DEBUG_EXPORT(hostdnsdiag, types::HostDnsDiag)
ORVANE_TRAIT_DEBUG_EXPORT(networkinfo, types::NetworkInfo)
ORVANE_TRAIT_DEBUG_EXPORT(nsgroupdiag, types::NsGroupDiag)
ORVANE_TRAIT_DEBUG_EXPORT(peerinfo, types::PeerInfo)
ORVANE_TRAIT_DEBUG_EXPORT(ssoidentity, tenant_list::SsoIdentity)
ORVANE_TRAIT_DEBUG_EXPORT(systeminfo, types::SystemInfo)
ORVANE_TRAIT_DEBUG_EXPORT(tenantblockdiag, types::TenantBlockDiag)
ORVANE_TRAIT_DEBUG_EXPORT(tenantchoices, tenant_list::TenantChoices)
ORVANE_TRAIT_DEBUG_EXPORT(tenantinfo, tenant_list::TenantInfo)
ORVANE_TRAIT_DEBUG_EXPORT(tunnelconfig, types::TunnelConfig)
#undef ORVANE_TRAIT_DEBUG_EXPORT

}  // extern "C"
