// The exported flat functions of AuthClient (its second-factor step-up included),
// SsoResumeCredential and PreparedSsoRestore. Each
// lifts its arguments (consuming their buffers and handles), runs the facade's operation inside
// the guard and lowers the outcome. An asynchronous method starts its operation at the first
// poll, where the operation's own synchronous checks run.
#include <string>
#include <vector>

#include "core/auth/auth_client.h"
#include "core/ffi/api_codec.h"
#include "core/ffi/async_call.h"
#include "core/ffi/call.h"
#include "core/ffi/core_buffer.h"
#include "core/ffi/foreign_callbacks.h"
#include "core/ffi/orvane_client_core.h"
#include "core/shared/auth_flat.h"
#include "core/shared/client_objects.h"

using namespace orvane;
using namespace orvane::ffi;
using orvane::api_objects::ProfileObject;
using orvane::api_objects::TenantStoreObject;
using orvane::auth::PreparedSsoRestore;
using orvane::auth::SsoResumeCredential;

namespace orvane::api_objects {
// The object that a client handle refers to. It holds the client by shared_ptr, so an operation
// that copied the pointer keeps the client alive after the handle, and this wrapper with it, has
// been released.
struct AuthClientObject {
  std::shared_ptr<auth::AuthClient> client;
};
}  // namespace orvane::api_objects
using orvane::api_objects::AuthClientObject;

namespace orvane {
// Ties the wrapper type to its kind. The specialisation has to stand above the first use of
// object_kind for AuthClientObject, because C++ does not allow a template to be specialised after
// it has been implicitly instantiated for the same type.
template <>
const ObjectKind& object_kind<AuthClientObject>() {
  static const ObjectKind kind{"AuthClient"};
  return kind;
}
}  // namespace orvane

namespace {

using ClientPtr = std::shared_ptr<auth::AuthClient>;

// Takes one more reference on the object and hands back the same number, so a clone of handle 4096
// is again 4096. The references still count separately: a method call consumes one, so a caller
// that wants to use the object afterwards clones first.
template <typename T>
std::uint64_t clone_of(std::uint64_t handle, CallStatus* status) {
  return exported(status, [&] {
    auto cloned = clone_handle<T>(handle);
    if (!cloned) throw Panic(std::string(to_string(cloned.error())));
    return handle;
  });
}

// Gives back one reference. The object goes away with the last one, so a caller frees the handle a
// constructor returned and, in addition, every clone that no method call has consumed.
template <typename T>
void free_of(std::uint64_t handle, CallStatus* status) {
  exported(status, [&] {
    auto freed = free_handle<T>(handle);
    if (!freed) throw Panic(std::string(to_string(freed.error())));
  });
}

// A future whose first poll finds an unexpected failure: an argument that did not lift.
CoreFuture failed_future(FutureKind kind, std::string message) {
  // The message is captured by value because the callback runs at the first poll, after this
  // function's parameter is gone. It resolves on the spot, leaving no operation running behind it,
  // and so returns an empty function.
  return start_future_on_first_poll(kind, [message](FutureResolve resolve) -> std::function<void()> {
    resolve({ORVANE_CALL_UNEXPECTED_ERROR, 0, {}, lower_string(message)});
    return {};
  });
}

// Lifts every argument before anything runs; a failed lift is the outcome the first poll finds.
template <typename Make>
CoreFuture async_method(FutureKind kind, Make make) {
  // make runs here, synchronously, which is why the lambdas passed in may capture by reference.
  // The operations they hand to spawn_call run later, at the first poll, and must own what they
  // use, so those capture by value.
  try {
    return make();
  } catch (const Panic& panic) {
    // The kind has to equal the one make would have used. A caller cannot tell a failed lift from
    // a running operation until it polls, so both futures must be read in the same way.
    return failed_future(kind, panic.what());
  } catch (...) {
    return failed_future(kind, "Unknown panic!");
  }
}

// The reference taken from the handle is released when this statement ends, since the wrapper is a
// temporary; the copied shared_ptr carries the client on. An operation started with it does not
// depend on the handle staying open.
ClientPtr lift_client(std::uint64_t handle) {
  return lift_object<AuthClientObject>("self", handle)->client;
}

std::shared_ptr<store::TenantStore> lift_store(std::uint64_t handle) {
  return lift_object<TenantStoreObject>("store", handle)->store;
}

// The number stands for an owned reference, so the outcome also carries release_handle, the
// function that can give the reference back. Outcomes such as the flag of probe_sso leave that
// field unset because they own nothing.
FutureOutcome handle_outcome(std::uint64_t handle) {
  return {ORVANE_CALL_SUCCESS, handle, {}, {}, &release_handle};
}

auto lower_profile = [](const auth::ProfilePtr& profile) {
  return handle_outcome(make_object<ProfileObject>(ProfileObject{profile}).into_handle());
};
// Generic, so one lowering serves the different result types that travel as bytes; the overload of
// lower is picked from the value's type. The handle slot stays 0 because the payload is in the
// buffer.
auto lower_buffer = [](const auto& value) { return FutureOutcome{ORVANE_CALL_SUCCESS, 0, lower(value), {}}; };
auto lower_none = [](auto&&...) { return FutureOutcome{}; };

// Shared tail of the operations that end in a profile handle. It fixes the kind to u64, so the
// async_method around it must be given u64 as well.
template <typename Op>
CoreFuture profile_future(Op op) {
  return spawn_call<auth::ProfilePtr>(FutureKind::u64, std::move(op), lower_profile, true);
}

}  // namespace

extern "C" {

// ---- AuthClient ----

ORVANE_CORE_EXPORT uint64_t orvane_client_core_fn_clone_authclient(uint64_t h, CallStatus* s) {
  return clone_of<AuthClientObject>(h, s);
}
ORVANE_CORE_EXPORT void orvane_client_core_fn_free_authclient(uint64_t h, CallStatus* s) {
  free_of<AuthClientObject>(h, s);
}

ORVANE_CORE_EXPORT uint64_t orvane_client_core_fn_constructor_authclient_from_profile(
    uint64_t profile, CoreBuffer dns_servers, uint64_t platform, uint64_t callbacks,
    CallStatus* status) {
  return exported(status, [&]() -> uint64_t {
    // The list, the platform and the callbacks are taken over before the profile handle is
    // checked. Their lifts return results that lift_arg unwraps later, so a refused profile does
    // not leave one of these three unconsumed.
    auto dns = lift<std::vector<std::string>>(dns_servers);
    auto host = lift_callback_platform(platform);
    auto auth = lift_callback_auth(callbacks);
    auto owner = lift_object<ProfileObject>("profile", profile);
    auto servers = lift_arg("dns_servers", std::move(dns));
    auto host_platform = lift_arg("platform", std::move(host));
    auto host_callbacks = lift_arg("callbacks", std::move(auth));
    return finish(status, guarded([&]() -> tl::expected<uint64_t, OrvaneError> {
                    auto client = auth::AuthClient::from_profile(owner->profile, servers,
                                                                 std::move(host_platform),
                                                                 std::move(host_callbacks));
                    if (!client) return tl::unexpected(client.error());
                    return make_object<AuthClientObject>(AuthClientObject{std::move(*client)})
                        .into_handle();
                  }),
                  [](std::uint64_t handle) { return handle; });
  });
}

ORVANE_CORE_EXPORT CoreFuture orvane_client_core_fn_method_authclient_authenticate_sso(uint64_t handle) {
  return async_method(FutureKind::buffer, [&] {
    auto client = lift_client(handle);
    return spawn_call<tenant_list::SsoIdentity>(
        FutureKind::buffer, [client] { return client->authenticate_sso(); }, lower_buffer, true);
  });
}

ORVANE_CORE_EXPORT void orvane_client_core_fn_method_authclient_clear_sso_session(uint64_t handle,
                                                                                  CallStatus* status) {
  exported(status, [&] {
    auto self = lift_object<AuthClientObject>("self", handle);
    finish(status, guarded([&] { return self->client->clear_sso_session(); }));
  });
}

ORVANE_CORE_EXPORT CoreBuffer orvane_client_core_fn_method_authclient_export_sso_resume_credential(
    uint64_t handle, uint64_t profile, CallStatus* status) {
  return exported(status, [&] {
    auto owner = lift_object<ProfileObject>("profile", profile);
    auto self = lift_object<AuthClientObject>("self", handle);
    // Having no credential to give is a success here: it arrives as an empty optional and is
    // lowered as such. A real error travels through the status, so the caller has two different
    // answers to handle.
    return finish(status, guarded([&] { return self->client->export_sso_resume_credential(owner->profile); }),
                  [](const std::optional<ObjectRef<SsoResumeCredential>>& credential) {
                    return lower(credential);
                  });
  });
}

ORVANE_CORE_EXPORT CoreFuture orvane_client_core_fn_method_authclient_list_my_tenants(uint64_t handle,
                                                                                     uint64_t store) {
  return async_method(FutureKind::buffer, [&] {
    auto tenants = lift_store(store);
    auto client = lift_client(handle);
    // The operation holds both the client and the store, so the caller may free its remaining
    // handles to either while the listing is still running.
    return spawn_call<tenant_list::TenantChoices>(
        FutureKind::buffer, [client, tenants] { return client->list_my_tenants(tenants); },
        lower_buffer, true);
  });
}

ORVANE_CORE_EXPORT CoreFuture orvane_client_core_fn_method_authclient_login_setup_key(
    uint64_t handle, CoreBuffer setup_key, CoreBuffer device) {
  return async_method(FutureKind::void_, [&] {
    // Both strings are consumed first and unwrapped with lift_arg after the client has been
    // lifted. If setup_key is malformed, device has already been taken over by then, so no buffer
    // is left behind.
    auto key = lift_string(setup_key);
    auto name = lift_string(device);
    auto client = lift_client(handle);
    auto key_text = lift_arg("setup_key", std::move(key));
    auto device_text = lift_arg("device", std::move(name));
    return spawn_call<void>(
        FutureKind::void_,
        [client, key_text, device_text] { return client->login_setup_key(key_text, device_text); },
        lower_none, true);
  });
}

ORVANE_CORE_EXPORT void orvane_client_core_fn_method_authclient_on_updated_host_dns(
    uint64_t handle, CoreBuffer dns, CallStatus* status) {
  exported(status, [&] {
    auto lifted = lift<std::vector<std::string>>(dns);
    auto self = lift_object<AuthClientObject>("self", handle);
    auto servers = lift_arg("dns", std::move(lifted));
    finish(status, guarded([&] { return self->client->on_updated_host_dns(servers); }));
  });
}

ORVANE_CORE_EXPORT CoreFuture orvane_client_core_fn_method_authclient_prepare_sso_restore(
    uint64_t handle, uint64_t credential) {
  return async_method(FutureKind::u64, [&] {
    // lifted refers to the credential object itself, not to a copy of its bytes. Capturing it
    // below keeps the credential alive until the operation is done with it, though its handle has
    // been consumed here.
    auto lifted = lift_object<SsoResumeCredential>("credential", credential);
    auto client = lift_client(handle);
    return spawn_call<ObjectRef<PreparedSsoRestore>>(
        FutureKind::u64, [client, lifted] { return client->prepare_sso_restore(lifted); },
        [](ObjectRef<PreparedSsoRestore>&& prepared) {
          return handle_outcome(std::move(prepared).into_handle());
        },
        true);
  });
}

ORVANE_CORE_EXPORT CoreFuture orvane_client_core_fn_method_authclient_probe_sso(uint64_t handle) {
  return async_method(FutureKind::i8, [&] {
    auto client = lift_client(handle);
    // The flag travels in the outcome's integer slot as 1 or 0, and the i8 kind tells the caller
    // how to read it.
    return spawn_call<bool>(
        FutureKind::i8, [client] { return client->probe_sso(); },
        [](bool available) { return FutureOutcome{ORVANE_CALL_SUCCESS, available ? 1u : 0u, {}, {}}; },
        true);
  });
}

ORVANE_CORE_EXPORT CoreFuture orvane_client_core_fn_method_authclient_reactivate_tenant(
    uint64_t handle, uint64_t store, uint64_t selection_id, CoreBuffer account_id) {
  return async_method(FutureKind::u64, [&] {
    auto account = lift_string(account_id);
    auto tenants = lift_store(store);
    auto client = lift_client(handle);
    auto id = lift_arg("account_id", std::move(account));
    return profile_future([client, tenants, selection_id, id] {
      return client->reactivate_tenant(tenants, selection_id, id);
    });
  });
}

ORVANE_CORE_EXPORT CoreFuture orvane_client_core_fn_method_authclient_register(
    uint64_t handle, CoreBuffer setup_key, CoreBuffer system_info) {
  return async_method(FutureKind::void_, [&] {
    auto key = lift_string(setup_key);
    auto info = lift<types::SystemInfo>(system_info);
    auto client = lift_client(handle);
    auto key_text = lift_arg("setup_key", std::move(key));
    auto host = lift_arg("system_info", std::move(info));
    // The facade's member is called register_device because register is a reserved word in C++,
    // while the exported symbol keeps the shorter name. Success carries no value;
    // register_with_outcome returns one for the same arguments.
    return spawn_call<void>(
        FutureKind::void_, [client, key_text, host] { return client->register_device(key_text, host); },
        lower_none, true);
  });
}

ORVANE_CORE_EXPORT CoreFuture orvane_client_core_fn_method_authclient_register_with_outcome(
    uint64_t handle, CoreBuffer setup_key, CoreBuffer system_info) {
  return async_method(FutureKind::buffer, [&] {
    auto key = lift_string(setup_key);
    auto info = lift<types::SystemInfo>(system_info);
    auto client = lift_client(handle);
    auto key_text = lift_arg("setup_key", std::move(key));
    auto host = lift_arg("system_info", std::move(info));
    return spawn_call<auth::RegisterOutcome>(
        FutureKind::buffer,
        [client, key_text, host] { return client->register_with_outcome(key_text, host); },
        lower_buffer, true);
  });
}

ORVANE_CORE_EXPORT CoreFuture orvane_client_core_fn_method_authclient_register_with_store(
    uint64_t handle, uint64_t store, CoreBuffer setup_key, CoreBuffer system_info) {
  return async_method(FutureKind::buffer, [&] {
    auto key = lift_string(setup_key);
    auto info = lift<types::SystemInfo>(system_info);
    auto tenants = lift_store(store);
    auto client = lift_client(handle);
    auto key_text = lift_arg("setup_key", std::move(key));
    auto host = lift_arg("system_info", std::move(info));
    return spawn_call<auth::RegisterOutcome>(
        FutureKind::buffer,
        [client, tenants, key_text, host] {
          return client->register_with_store(tenants, key_text, host);
        },
        lower_buffer, true);
  });
}

// Differs from reactivate_tenant in the facade member it calls; lifting, capture and the u64
// result are the same, so a change to that handling normally belongs in both.
ORVANE_CORE_EXPORT CoreFuture orvane_client_core_fn_method_authclient_select_tenant(
    uint64_t handle, uint64_t store, uint64_t selection_id, CoreBuffer account_id) {
  return async_method(FutureKind::u64, [&] {
    auto account = lift_string(account_id);
    auto tenants = lift_store(store);
    auto client = lift_client(handle);
    auto id = lift_arg("account_id", std::move(account));
    return profile_future([client, tenants, selection_id, id] {
      return client->select_tenant(tenants, selection_id, id);
    });
  });
}

ORVANE_CORE_EXPORT CoreBuffer orvane_client_core_fn_method_authclient_sso_resume_capability(
    uint64_t handle, CallStatus* status) {
  return exported(status, [&] {
    auto self = lift_object<AuthClientObject>("self", handle);
    // The value is lowered directly, without guarded and finish, because this query has no error
    // result to pass on. The body still runs inside exported.
    return lower(self->client->sso_resume_capability());
  });
}

ORVANE_CORE_EXPORT CoreBuffer orvane_client_core_fn_method_authclient_sso_session_remaining_seconds(
    uint64_t handle, CallStatus* status) {
  return exported(status, [&] {
    auto self = lift_object<AuthClientObject>("self", handle);
    return lower(self->client->sso_session_remaining_seconds());
  });
}

ORVANE_CORE_EXPORT CoreFuture orvane_client_core_fn_method_authclient_stage_tenant_enrolment(
    uint64_t handle, uint64_t store, CoreBuffer request) {
  return async_method(FutureKind::u64, [&] {
    auto lifted = lift<auth::TenantEnrolmentRequest>(request);
    auto tenants = lift_store(store);
    auto client = lift_client(handle);
    auto intent = lift_arg("request", std::move(lifted));
    return profile_future([client, tenants, intent] {
      return client->stage_tenant_enrolment(tenants, intent);
    });
  });
}

ORVANE_CORE_EXPORT CoreFuture orvane_client_core_fn_method_authclient_stage_tenant_enrolment_with_origin(
    uint64_t handle, uint64_t store, CoreBuffer request, int8_t legacy_origin) {
  return async_method(FutureKind::u64, [&] {
    auto lifted = lift<auth::TenantEnrolmentRequest>(request);
    auto tenants = lift_store(store);
    auto client = lift_client(handle);
    auto intent = lift_arg("request", std::move(lifted));
    // The flag owns no memory, so it can wait until the buffer and both handles are taken over; if
    // lift_bool refuses it, nothing of the caller's is left unconsumed. stage_tenant_enrolment
    // calls a different facade member and passes no default for the origin from here.
    const bool legacy = lift_bool("legacy_origin", legacy_origin);
    return profile_future([client, tenants, intent, legacy] {
      return client->stage_tenant_enrolment_with_origin(tenants, intent, legacy);
    });
  });
}

// ---- AuthClient: second-factor step-up ----

ORVANE_CORE_EXPORT void orvane_client_core_fn_method_authclient_cancel_second_factor(
    uint64_t handle, CallStatus* status) {
  // Cancelling reports no error of its own, so there is nothing for finish to lower. The temporary
  // returned by lift_object lives to the end of the full expression, which keeps the client alive
  // through the call.
  exported(status, [&] { lift_object<AuthClientObject>("self", handle)->client->cancel_second_factor(); });
}

ORVANE_CORE_EXPORT CoreFuture orvane_client_core_fn_method_authclient_challenge_security_key(
    uint64_t handle) {
  return async_method(FutureKind::buffer, [&] {
    auto client = lift_client(handle);
    return spawn_call<step_up::SecurityKeyChallengeOutcome>(
        FutureKind::buffer, [client] { return client->challenge_security_key(); }, lower_buffer, true);
  });
}

ORVANE_CORE_EXPORT CoreFuture orvane_client_core_fn_method_authclient_confirm_second_factor_enrolment(
    uint64_t handle, CoreBuffer confirmation) {
  return async_method(FutureKind::buffer, [&] {
    auto lifted = lift<step_up::SecondFactorConfirmation>(confirmation);
    auto client = lift_client(handle);
    // The confirmation is to be moved into the facade, but a lambda's captures are const unless it
    // is mutable. Holding it through a shared_ptr solves that, and copies of the lambda share one
    // confirmation instead of duplicating it.
    auto given = std::make_shared<step_up::SecondFactorConfirmation>(
        lift_arg("confirmation", std::move(lifted)));
    // The move empties given, so this operation is good for one run. It must not be put behind
    // something that calls it again, such as a retry loop.
    return spawn_call<step_up::SecondFactorConfirmOutcome>(
        FutureKind::buffer,
        [client, given] { return client->confirm_second_factor_enrolment(std::move(*given)); },
        lower_buffer, true);
  });
}

ORVANE_CORE_EXPORT CoreFuture orvane_client_core_fn_method_authclient_list_second_factors(
    uint64_t handle) {
  return async_method(FutureKind::buffer, [&] {
    auto client = lift_client(handle);
    return spawn_call<step_up::SecondFactorListOutcome>(
        FutureKind::buffer, [client] { return client->list_second_factors(); }, lower_buffer, true);
  });
}

ORVANE_CORE_EXPORT CoreBuffer orvane_client_core_fn_method_authclient_pending_second_factor(
    uint64_t handle, CallStatus* status) {
  return exported(status, [&] {
    auto self = lift_object<AuthClientObject>("self", handle);
    return lower(self->client->pending_second_factor());
  });
}

ORVANE_CORE_EXPORT CoreFuture orvane_client_core_fn_method_authclient_prove_second_factor(
    uint64_t handle, CoreBuffer method, CoreBuffer code) {
  return async_method(FutureKind::buffer, [&] {
    // method and code are both consumed before the client handle can fail, then unwrapped in
    // parameter order, so when both are malformed the failure names method.
    auto lifted_method = lift<step_up::SecondFactorMethod>(method);
    auto lifted_code = lift_string(code);
    auto client = lift_client(handle);
    const auto chosen = lift_arg("method", std::move(lifted_method));
    // The code sits behind a shared_ptr so that copies of the operation do not multiply the secret
    // text, and so that the const lambda below can move it out.
    auto text = std::make_shared<std::string>(lift_arg("code", std::move(lifted_code)));
    return spawn_call<step_up::SecondFactorOutcome>(
        FutureKind::buffer,
        [client, chosen, text] {
          auto task = client->prove_second_factor(chosen, std::move(*text));
          secret::wipe(text->data(), text->size());
          return task;
        },
        lower_buffer, true);
  });
}

ORVANE_CORE_EXPORT CoreBuffer orvane_client_core_fn_method_authclient_release_second_factor(
    uint64_t handle, CallStatus* status) {
  return exported(status, [&] {
    auto self = lift_object<AuthClientObject>("self", handle);
    return lower(self->client->release_second_factor());
  });
}

ORVANE_CORE_EXPORT CoreFuture orvane_client_core_fn_method_authclient_retry_second_factor_enrolment(
    uint64_t handle) {
  return async_method(FutureKind::buffer, [&] {
    auto client = lift_client(handle);
    // Nothing but the client goes in, so whatever the retry needs must already be held there from
    // earlier calls.
    return spawn_call<step_up::SecondFactorOutcome>(
        FutureKind::buffer, [client] { return client->retry_second_factor_enrolment(); },
        lower_buffer, true);
  });
}

ORVANE_CORE_EXPORT CoreFuture orvane_client_core_fn_method_authclient_send_second_factor_code(
    uint64_t handle) {
  return async_method(FutureKind::buffer, [&] {
    auto client = lift_client(handle);
    return spawn_call<step_up::SecondFactorCodeOutcome>(
        FutureKind::buffer, [client] { return client->send_second_factor_code(); }, lower_buffer,
        true);
  });
}

ORVANE_CORE_EXPORT CoreFuture orvane_client_core_fn_method_authclient_send_verification_email(
    uint64_t handle) {
  return async_method(FutureKind::buffer, [&] {
    auto client = lift_client(handle);
    return spawn_call<step_up::VerificationEmailOutcome>(
        FutureKind::buffer, [client] { return client->send_verification_email(); }, lower_buffer,
        true);
  });
}

ORVANE_CORE_EXPORT CoreFuture orvane_client_core_fn_method_authclient_start_second_factor_enrolment(
    uint64_t handle, CoreBuffer method) {
  return async_method(FutureKind::buffer, [&] {
    auto lifted = lift<step_up::SecondFactorMethod>(method);
    auto client = lift_client(handle);
    const auto chosen = lift_arg("method", std::move(lifted));
    return spawn_call<step_up::SecondFactorEnrolmentOutcome>(
        FutureKind::buffer, [client, chosen] { return client->start_second_factor_enrolment(chosen); },
        lower_buffer, true);
  });
}

// ---- SsoResumeCredential ----

ORVANE_CORE_EXPORT uint64_t orvane_client_core_fn_clone_ssoresumecredential(uint64_t h, CallStatus* s) {
  return clone_of<SsoResumeCredential>(h, s);
}
ORVANE_CORE_EXPORT void orvane_client_core_fn_free_ssoresumecredential(uint64_t h, CallStatus* s) {
  free_of<SsoResumeCredential>(h, s);
}

ORVANE_CORE_EXPORT uint64_t orvane_client_core_fn_constructor_ssoresumecredential_from_bytes(
    CoreBuffer bytes, CallStatus* status) {
  return exported(status, [&]() -> uint64_t {
    auto lifted = lift<std::vector<std::uint8_t>>(bytes);
    auto content = lift_arg("bytes", std::move(lifted));
    // The outcome is parked in made so that the wipe below runs whether or not from_bytes accepted
    // the content. Returning finish around this call directly would leave no place for the wipe.
    auto made = guarded([&] { return SsoResumeCredential::from_bytes(content); });
    // content must stay non-const and unmoved up to this point: the wipe needs the real data
    // pointer and length, and a moved-from vector would give it nothing to clear.
    secret::wipe(content.data(), content.size());
    return finish(status, std::move(made),
                  [](ObjectRef<SsoResumeCredential>&& credential) {
                    return std::move(credential).into_handle();
                  });
  });
}

ORVANE_CORE_EXPORT CoreBuffer orvane_client_core_fn_method_ssoresumecredential_bytes(uint64_t handle,
                                                                                     CallStatus* status) {
  return exported(status, [&] {
    auto self = lift_object<SsoResumeCredential>("self", handle);
    // The credential's span is copied into a vector for lowering. That copy is a second instance
    // of the secret bytes, which this function has to clear itself; the credential's own storage
    // is not touched.
    std::vector<std::uint8_t> copy(self->bytes().span().begin(), self->bytes().span().end());
    // Lowered into a named buffer and not returned directly, because the wipe has to come between
    // building the result and leaving. The buffer handed out still contains the bytes, and
    // clearing it falls to whoever receives it.
    CoreBuffer lowered = lower(copy);
    secret::wipe(copy.data(), copy.size());
    return lowered;
  });
}

// ---- PreparedSsoRestore ----

ORVANE_CORE_EXPORT uint64_t orvane_client_core_fn_clone_preparedssorestore(uint64_t h, CallStatus* s) {
  return clone_of<PreparedSsoRestore>(h, s);
}
ORVANE_CORE_EXPORT void orvane_client_core_fn_free_preparedssorestore(uint64_t h, CallStatus* s) {
  free_of<PreparedSsoRestore>(h, s);
}

ORVANE_CORE_EXPORT void orvane_client_core_fn_method_preparedssorestore_abort(uint64_t handle,
                                                                             CallStatus* status) {
  // abort has no result to lower, so there is no finish here, unlike commit below, whose error
  // must reach the caller.
  exported(status, [&] { lift_object<PreparedSsoRestore>("self", handle)->abort(); });
}

ORVANE_CORE_EXPORT void orvane_client_core_fn_method_preparedssorestore_commit(uint64_t handle,
                                                                              CallStatus* status) {
  exported(status, [&] {
    auto self = lift_object<PreparedSsoRestore>("self", handle);
    finish(status, guarded([&] { return self->commit(); }));
  });
}

ORVANE_CORE_EXPORT uint64_t orvane_client_core_fn_method_preparedssorestore_replacement_credential(
    uint64_t handle, CallStatus* status) {
  return exported(status, [&] {
    auto self = lift_object<PreparedSsoRestore>("self", handle);
    // new_handle makes a handle for the caller without moving from the credential reference, where
    // into_handle, used for freshly made objects, gives the reference away. The caller frees this
    // handle separately from the restore's.
    return self->replacement_credential().new_handle();
  });
}

}  // extern "C"
