// The exported flat functions of OrvaneClient, OrvanePreferences, OrvaneProfile and TenantStore.
// Each lifts its arguments (consuming their buffers), takes over the receiver's reference, runs
// the core method inside the guard and lowers the outcome; the receiver's reference is released
// on every path.
#include <string>
#include <vector>

#include "core/client/facade/log_level.h"
#include "core/ffi/api_codec.h"
#include "core/ffi/async_call.h"
#include "core/ffi/call.h"
#include "core/ffi/core_buffer.h"
#include "core/ffi/foreign_callbacks.h"
#include "core/ffi/orvane_client_core.h"
#include "core/shared/client_flat.h"
#include "core/shared/client_objects.h"
#include "core/store/state_namespace.h"

using namespace orvane;
using namespace orvane::ffi;
using orvane::api_objects::ClientObject;
using orvane::api_objects::PreferencesObject;
using orvane::api_objects::ProfileObject;
using orvane::api_objects::TenantStoreObject;

namespace orvane {
// The four specialisations differ in type and name alone, so a copied block with the old name
// still in it would compile. Check the string when adding a type, and keep the block above the
// first use of that type's kind.
template <>
const ObjectKind& object_kind<ClientObject>() {
  static const ObjectKind kind{"OrvaneClient"};
  return kind;
}
template <>
const ObjectKind& object_kind<PreferencesObject>() {
  static const ObjectKind kind{"OrvanePreferences"};
  return kind;
}
template <>
const ObjectKind& object_kind<ProfileObject>() {
  static const ObjectKind kind{"OrvaneProfile"};
  return kind;
}
template <>
const ObjectKind& object_kind<TenantStoreObject>() {
  static const ObjectKind kind{"TenantStore"};
  return kind;
}
}  // namespace orvane

namespace {

// Counts one more reference on the object and returns the handle it was given, so handle 64 clones
// to 64. The methods below take over the receiver's reference, so cloning before a call is what
// keeps the object usable after it.
template <typename T>
std::uint64_t clone_client_object(std::uint64_t handle, CallStatus* status) {
  return exported(status, [&] {
    auto cloned = clone_handle<T>(handle);
    if (!cloned) throw Panic(std::string(to_string(cloned.error())));
    return handle;
  });
}

// Drops one reference; the wrapper ends with the last one. The clients, profiles and preferences
// inside are held by shared_ptr, so they may live on in a running operation or another object
// after their handle is gone.
template <typename T>
void free_client_object(std::uint64_t handle, CallStatus* status) {
  exported(status, [&] {
    auto freed = free_handle<T>(handle);
    if (!freed) throw Panic(std::string(to_string(freed.error())));
  });
}

// Rewrites the error type on the way out of the profile layer: a failure goes through
// from_profile_error, a value is moved across untouched. The guarded lambdas return the facade's
// OrvaneError, so a profile result has to pass through here first.
template <typename T>
tl::expected<T, OrvaneError> from_profile(tl::expected<T, profile::OrvaneError> value) {
  if (!value) return tl::unexpected(facade::from_profile_error(value.error()));
  return std::move(*value);
}

// Needed besides the template because an expected of void has no value to dereference. For such an
// argument both overloads match equally well, and C++ then prefers the function that is not a
// template, so the template's body is not instantiated.
inline tl::expected<void, OrvaneError> from_profile(
    tl::expected<void, profile::OrvaneError> value) {
  if (!value) return tl::unexpected(facade::from_profile_error(value.error()));
  return {};
}

// The snapshot is a pointer-like holder and must not be empty when it gets here. Its content is
// written into the buffer, so a caller that wants newer peers has to ask again.
CoreBuffer lower_peers(const facade::PeerSnapshot& peers) {
  return lower(*peers);
}
CoreBuffer lower_networks(const facade::NetworkSnapshot& networks) {
  return lower(*networks);
}

// Makes a new wrapper on every call. Passing the same profile twice gives two wrappers around one
// shared profile, and the caller has to free both.
std::uint64_t new_profile_handle(std::shared_ptr<profile::OrvaneProfile> profile) {
  return make_object<ProfileObject>(ProfileObject{std::move(profile)}).into_handle();
}

// The wrapper shares the preferences with whoever else holds the pointer, so two handles made from
// the same pointer read and write one object.
std::uint64_t new_preferences_handle(std::shared_ptr<profile::OrvanePreferences> preferences) {
  return make_object<PreferencesObject>(PreferencesObject{std::move(preferences)}).into_handle();
}

// Has nothing to convert because its users already build their handle inside the guarded lambda.
// Wrapping the object there lets an exception in make_object be treated like a failure of the
// operation itself.
auto lower_handle = [](std::uint64_t handle) { return handle; };
auto lower_receipt = [](const types::SelectionReceipt& r) { return lower(r); };
// A bool crosses the interface as int8_t, fixed here to 1 for true and 0 for false.
auto lower_flag = [](bool value) -> std::int8_t { return value ? 1 : 0; };
auto lower_text = [](const std::string& text) { return lower_string(text); };

// The public value is the internal one plus one: 0 becomes 1 and 2 becomes 3. The casts compile
// for whatever number comes out, so both enums must list their states in the same order, and a
// state added to one has to go to the same place in the other.
state_namespace::SelectionMigrationStatus to_api(profile::SelectionMigrationStatus s) {
  return static_cast<state_namespace::SelectionMigrationStatus>(static_cast<int>(s) + 1);
}
// A separate overload for each enum lets the argument's type pick the target, so to_api(in.status)
// and to_api(in.canonical) below cannot be mixed up.
state_namespace::SelectionRecordState to_api(profile::SelectionRecordState s) {
  return static_cast<state_namespace::SelectionRecordState>(static_cast<int>(s) + 1);
}
// Used for showing the permitted choices. from_api does not subtract the one again but matches the
// caller's choice by variant alternative, so the numbers here have no part in how the answer is
// read.
state_namespace::SelectionMigrationChoiceKind to_api(profile::SelectionMigrationChoiceKind k) {
  return static_cast<state_namespace::SelectionMigrationChoiceKind>(static_cast<int>(k) + 1);
}
// Braced initialisation goes by position, so the order here must follow the member order of the
// public struct.
state_namespace::SelectionSummary to_api(const profile::SelectionSummary& s) {
  return {s.deselected_count, s.deselect_all};
}

state_namespace::SelectionMigrationInspection to_api(
    const profile::SelectionMigrationInspection& in) {
  state_namespace::SelectionMigrationInspection out;
  out.inspection_id = in.inspection_id;
  out.management_authority = in.management_authority;
  out.account_id = in.account_id;
  out.status = to_api(in.status);
  out.canonical = to_api(in.canonical);
  // Copied only when present. Without it the public field stays as its default constructor left
  // it, and no summary of zeros is made up.
  if (in.canonical_summary) out.canonical_summary = to_api(*in.canonical_summary);
  // Candidates keep their order and their ids. A choice of ImportLegacy carries such an id too,
  // which from_api passes back to the profile layer.
  for (const auto& c : in.candidates) out.candidates.push_back({c.candidate_id, to_api(c.summary)});
  out.invalid_artifact_count = in.invalid_artifact_count;
  for (auto k : in.permitted_choices) out.permitted_choices.push_back(to_api(k));
  return out;
}

profile::SelectionMigrationChoice from_api(const state_namespace::SelectionMigrationChoice& c) {
  profile::SelectionMigrationChoice out;
  // The held alternative decides the kind. ImportLegacy also brings its candidate id along, while
  // ResetToDeselectAll leaves the id at its default. An alternative that meets neither test keeps
  // the kind of a default-constructed choice, so a new one with its own meaning needs a branch
  // here.
  if (std::holds_alternative<state_namespace::SelectionMigrationChoice::ImportLegacy>(c.value)) {
    out.kind = profile::SelectionMigrationChoiceKind::ImportLegacy;
    out.candidate_id =
        std::get<state_namespace::SelectionMigrationChoice::ImportLegacy>(c.value).candidate_id;
  } else if (std::holds_alternative<state_namespace::SelectionMigrationChoice::ResetToDeselectAll>(
                 c.value)) {
    out.kind = profile::SelectionMigrationChoiceKind::ResetToDeselectAll;
  }
  return out;
}

// A run's future. The body starts at the first poll; a failed lift of `auth` is the outcome that
// poll finds.
CoreFuture run_future(std::uint64_t handle, std::optional<std::uint64_t> auth_handle) {
  // Two layers: the optional says whether the caller passed callbacks, the LiftResult whether they
  // could be lifted. Running without login leaves the outer layer empty, which the checks below do
  // not count as a failure.
  std::optional<LiftResult<std::shared_ptr<AuthCallbacks>>> auth;
  if (auth_handle) auth = lift_callback_auth(*auth_handle);
  // The callbacks are lifted before the client handle is adopted, and neither step is judged until
  // both are done. A bad client handle thus does not leave the callback handle unconsumed, nor the
  // other way round.
  auto self = adopt_handle<ClientObject>(handle);
  std::string failure;
  // When both are bad the message speaks of self, since that test comes first. failure doubles as
  // the flag for the check below, which relies on arg_failure returning a non-empty text.
  if (!self)
    failure = arg_failure("self", to_string(self.error()));
  else if (auth && !*auth)
    failure = arg_failure("auth", auth->error().text);
  if (!failure.empty()) {
    return start_future_on_first_poll(
        FutureKind::void_, [failure](FutureResolve resolve) -> std::function<void()> {
          resolve({ORVANE_CALL_UNEXPECTED_ERROR, 0, {}, lower_string(failure)});
          return {};
        });
  }
  // The shared_ptr is copied out because self, and the reference it adopted, end with this
  // function, while the run goes on after it.
  std::shared_ptr<facade::OrvaneClient> client = (*self)->client;
  // auth is unwrapped twice, through the optional and then the result, which is valid here because
  // a failed lift has already returned above. A null pointer is what run receives when no
  // callbacks were given.
  std::shared_ptr<AuthCallbacks> callbacks = auth ? std::move(**auth) : nullptr;
  return spawn_call<void>(
      FutureKind::void_, [client, callbacks]() { return client->run(callbacks); },
      [](auto&&...) { return FutureOutcome{}; }, true);
}

}  // namespace

extern "C" {

// ---- OrvaneClient ----

ORVANE_CORE_EXPORT uint64_t orvane_client_core_fn_clone_orvaneclient(uint64_t h, CallStatus* s) {
  return clone_client_object<ClientObject>(h, s);
}
ORVANE_CORE_EXPORT void orvane_client_core_fn_free_orvaneclient(uint64_t h, CallStatus* s) {
  free_client_object<ClientObject>(h, s);
}

ORVANE_CORE_EXPORT uint64_t orvane_client_core_fn_constructor_orvaneclient_from_profile(
    uint64_t profile, CoreBuffer udp_bind, CoreBuffer state_base_path, CoreBuffer dns_servers,
    uint64_t platform, CallStatus* status) {
  return exported(status, [&]() -> uint64_t {
    // The three buffers and the platform handle are lifted into results first, the profile handle
    // is checked next, and the results are unwrapped last. If the profile is refused, the other
    // four have already been taken over.
    auto bind = lift_string(udp_bind);
    auto base = lift_string(state_base_path);
    auto dns = lift<std::vector<std::string>>(dns_servers);
    auto host = lift_callback_platform(platform);
    auto owner = lift_object<ProfileObject>("profile", profile);
    auto bind_text = lift_arg("udp_bind", std::move(bind));
    auto base_text = lift_arg("state_base_path", std::move(base));
    auto servers = lift_arg("dns_servers", std::move(dns));
    auto callbacks = lift_arg("platform", std::move(host));
    return finish(
        status, guarded([&]() -> tl::expected<uint64_t, OrvaneError> {
          auto client = facade::OrvaneClient::from_profile(owner->profile, bind_text, base_text,
                                                           servers, std::move(callbacks));
          // The error is wrapped again because the two results have different success types, a
          // client and a handle. Past this line the client is moved into its wrapper and is
          // reachable through the new handle.
          if (!client) return tl::unexpected(client.error());
          return make_object<ClientObject>(ClientObject{std::move(*client)}).into_handle();
        }),
        lower_handle);
  });
}

// name forms the exported symbol and call names the facade member, so a symbol can stay as it is
// when the member behind it is renamed. The macro suits members without arguments whose success
// value is a SelectionReceipt.
#define ORVANE_CLIENT_RECEIPT(name, call)                                                  \
  ORVANE_CORE_EXPORT CoreBuffer orvane_client_core_fn_method_orvaneclient_##name(          \
      uint64_t handle, CallStatus* status) {                                               \
    return exported(status, [&] {                                                          \
      auto self = lift_object<ClientObject>("self", handle);                               \
      return finish(status, guarded([&] { return self->client->call(); }), lower_receipt); \
    });                                                                                    \
  }
ORVANE_CLIENT_RECEIPT(select_all_networks, select_all_networks)
ORVANE_CLIENT_RECEIPT(deselect_all_networks, deselect_all_networks)
#undef ORVANE_CLIENT_RECEIPT

ORVANE_CORE_EXPORT CoreBuffer orvane_client_core_fn_method_orvaneclient_deselect_networks(
    uint64_t handle, CoreBuffer ids, CallStatus* status) {
  return exported(status, [&] {
    auto lifted = lift<std::vector<std::string>>(ids);
    // ids is consumed before the receiver is checked and unwrapped after it. Given both a bad
    // handle and a bad list, the caller hears about self.
    auto self = lift_object<ClientObject>("self", handle);
    auto list = lift_arg("ids", std::move(lifted));
    return finish(status, guarded([&] { return self->client->deselect_networks(std::move(list)); }),
                  lower_receipt);
  });
}

ORVANE_CORE_EXPORT CoreBuffer orvane_client_core_fn_method_orvaneclient_select_networks(
    uint64_t handle, CoreBuffer ids, int8_t append, CallStatus* status) {
  return exported(status, [&] {
    auto lifted = lift<std::vector<std::string>>(ids);
    auto self = lift_object<ClientObject>("self", handle);
    auto list = lift_arg("ids", std::move(lifted));
    // append is turned into a bool after the buffer and the receiver have been consumed, so a
    // value that lift_bool refuses ends the call without leaving either behind.
    const bool add = lift_bool("append", append);
    return finish(status,
                  guarded([&] { return self->client->select_networks(std::move(list), add); }),
                  lower_receipt);
  });
}

ORVANE_CORE_EXPORT CoreBuffer
orvane_client_core_fn_method_orvaneclient_get_diagnostics(uint64_t handle, CallStatus* status) {
  return exported(status, [&] {
    auto self = lift_object<ClientObject>("self", handle);
    // The stated return type turns what get_diagnostics returns into the expected that finish
    // takes. peers and networks below do the same with their snapshots.
    return finish(status, guarded([&]() -> tl::expected<types::Diagnostics, OrvaneError> {
                    return self->client->get_diagnostics();
                  }),
                  [](const types::Diagnostics& d) { return lower(d); });
  });
}

ORVANE_CORE_EXPORT CoreBuffer orvane_client_core_fn_method_orvaneclient_peers(uint64_t handle,
                                                                              CallStatus* status) {
  return exported(status, [&] {
    auto self = lift_object<ClientObject>("self", handle);
    return finish(status, guarded([&]() -> tl::expected<facade::PeerSnapshot, OrvaneError> {
                    return self->client->peers();
                  }),
                  lower_peers);
  });
}

ORVANE_CORE_EXPORT CoreBuffer
orvane_client_core_fn_method_orvaneclient_networks(uint64_t handle, CallStatus* status) {
  return exported(status, [&] {
    auto self = lift_object<ClientObject>("self", handle);
    return finish(status, guarded([&]() -> tl::expected<facade::NetworkSnapshot, OrvaneError> {
                    return self->client->networks();
                  }),
                  lower_networks);
  });
}

ORVANE_CORE_EXPORT void orvane_client_core_fn_method_orvaneclient_on_network_changed(
    uint64_t handle, CallStatus* status) {
  exported(status, [&] {
    auto self = lift_object<ClientObject>("self", handle);
    // The member's own success or error goes straight to finish. The macro for void members
    // further down has to supply the success value itself.
    finish(status, guarded([&] { return self->client->on_network_changed(); }));
  });
}

ORVANE_CORE_EXPORT void orvane_client_core_fn_method_orvaneclient_on_updated_host_dns(
    uint64_t handle, CoreBuffer dns, CallStatus* status) {
  exported(status, [&] {
    auto lifted = lift<std::vector<std::string>>(dns);
    auto self = lift_object<ClientObject>("self", handle);
    auto list = lift_arg("dns", std::move(lifted));
    finish(status, guarded([&] { return self->client->on_updated_host_dns(list); }));
  });
}

// For members that report nothing: the lambda calls the member and then returns an empty,
// successful expected, so once the receiver is lifted a failure can come from an exception alone.
// name serves as symbol suffix and member name alike, so following a renamed member here changes
// the exported interface.
#define ORVANE_CLIENT_VOID(name)                                                                 \
  ORVANE_CORE_EXPORT void orvane_client_core_fn_method_orvaneclient_##name(uint64_t handle,      \
                                                                           CallStatus* status) { \
    exported(status, [&] {                                                                       \
      auto self = lift_object<ClientObject>("self", handle);                                     \
      finish(status, guarded([&]() -> tl::expected<void, OrvaneError> {                          \
               self->client->name();                                                             \
               return {};                                                                        \
             }));                                                                                \
    });                                                                                          \
  }
ORVANE_CLIENT_VOID(remove_connection_listener)
ORVANE_CLIENT_VOID(retire)
ORVANE_CLIENT_VOID(stop)
#undef ORVANE_CLIENT_VOID

ORVANE_CORE_EXPORT void orvane_client_core_fn_method_orvaneclient_set_connection_listener(
    uint64_t handle, uint64_t listener, CallStatus* status) {
  exported(status, [&] {
    // The listener is lifted ahead of the receiver so that its handle has been taken over even if
    // self is refused.
    auto lifted = lift_callback_listener(listener);
    auto self = lift_object<ClientObject>("self", handle);
    auto callbacks = lift_arg("listener", std::move(lifted));
    finish(status, guarded([&]() -> tl::expected<void, OrvaneError> {
             self->client->set_connection_listener(std::move(callbacks));
             return {};
           }));
  });
}

ORVANE_CORE_EXPORT void
orvane_client_core_fn_method_orvaneclient_set_exit_node_routing_enabled_for_next_run(
    uint64_t handle, int8_t enabled, CallStatus* status) {
  exported(status, [&] {
    auto self = lift_object<ClientObject>("self", handle);
    const bool on = lift_bool("enabled", enabled);
    finish(status,
           guarded([&] { return self->client->set_exit_node_routing_enabled_for_next_run(on); }));
  });
}

ORVANE_CORE_EXPORT void orvane_client_core_fn_method_orvaneclient_set_log_level(
    uint64_t handle, CoreBuffer level, CallStatus* status) {
  exported(status, [&] {
    auto lifted = lift_string(level);
    // The receiver is lifted although the level goes to the free function facade::set_log_level
    // and not to this client. Lifting it still consumes the caller's reference, as in the other
    // methods, and a bad handle still fails the call.
    auto self = lift_object<ClientObject>("self", handle);
    auto text = lift_arg("level", std::move(lifted));
    finish(status, guarded([&] { return facade::set_log_level(text); }));
  });
}

ORVANE_CORE_EXPORT CoreFuture orvane_client_core_fn_method_orvaneclient_run(uint64_t handle,
                                                                            uint64_t auth) {
  // run_future reports failed lifts itself, so this catches what is thrown besides, such as a
  // failed allocation. The fallback is a void future like the normal one, so the caller handles
  // both in the same way.
  try {
    return run_future(handle, auth);
  } catch (...) {
    return start_future_on_first_poll(FutureKind::void_, [](FutureResolve resolve) {
      resolve({ORVANE_CALL_UNEXPECTED_ERROR, 0, {}, lower_string("Unknown panic!")});
      return std::function<void()>();
    });
  }
}

ORVANE_CORE_EXPORT CoreFuture
orvane_client_core_fn_method_orvaneclient_run_without_login(uint64_t handle) {
  try {
    // nullopt says that no callbacks were given, so nothing is lifted and the run gets a null
    // pointer. Passing 0 to the other export is not the same: there the number would be lifted as
    // a handle.
    return run_future(handle, std::nullopt);
  } catch (...) {
    return start_future_on_first_poll(FutureKind::void_, [](FutureResolve resolve) {
      resolve({ORVANE_CALL_UNEXPECTED_ERROR, 0, {}, lower_string("Unknown panic!")});
      return std::function<void()>();
    });
  }
}

// ---- OrvanePreferences ----

ORVANE_CORE_EXPORT uint64_t orvane_client_core_fn_clone_orvanepreferences(uint64_t h,
                                                                          CallStatus* s) {
  return clone_client_object<PreferencesObject>(h, s);
}
ORVANE_CORE_EXPORT void orvane_client_core_fn_free_orvanepreferences(uint64_t h, CallStatus* s) {
  free_client_object<PreferencesObject>(h, s);
}

ORVANE_CORE_EXPORT uint64_t orvane_client_core_fn_constructor_orvanepreferences_new(
    CoreBuffer config_path, CallStatus* status) {
  return exported(status, [&] {
    // With a single owning argument there is no order to keep, so lifting and unwrapping can share
    // a line.
    auto path = lift_arg("config_path", lift_string(config_path));
    return finish(status, guarded([&]() -> tl::expected<uint64_t, OrvaneError> {
                    auto created = from_profile(profile::OrvanePreferences::create(path));
                    if (!created) return tl::unexpected(created.error());
                    return new_preferences_handle(std::move(*created));
                  }),
                  lower_handle);
  });
}

ORVANE_CORE_EXPORT void orvane_client_core_fn_method_orvanepreferences_commit(uint64_t handle,
                                                                              CallStatus* status) {
  exported(status, [&] {
    auto self = lift_object<PreferencesObject>("self", handle);
    // The setter exports below pass their value to the preferences object and do not call commit,
    // so the caller issues it as a step of its own.
    finish(status, guarded([&] { return from_profile(self->preferences->commit()); }));
  });
}

// name is both the suffix of the exported symbol and the member called, so the two stay equal by
// construction. It works for getters whose value lowers as plain text; get_pre_shared_key returns
// another type and is written out below.
#define ORVANE_PREF_TEXT_GET(name)                                                            \
  ORVANE_CORE_EXPORT CoreBuffer orvane_client_core_fn_method_orvanepreferences_##name(        \
      uint64_t handle, CallStatus* status) {                                                  \
    return exported(status, [&] {                                                             \
      auto self = lift_object<PreferencesObject>("self", handle);                             \
      return finish(status, guarded([&] { return from_profile(self->preferences->name()); }), \
                    lower_text);                                                              \
    });                                                                                       \
  }
ORVANE_PREF_TEXT_GET(get_admin_url)
ORVANE_PREF_TEXT_GET(get_management_url)
#undef ORVANE_PREF_TEXT_GET

ORVANE_CORE_EXPORT CoreBuffer orvane_client_core_fn_method_orvanepreferences_get_pre_shared_key(
    uint64_t handle, CallStatus* status) {
  return exported(status, [&] {
    auto self = lift_object<PreferencesObject>("self", handle);
    // The key comes back as a secret::String, which lower_text does not take, so reveal() supplies
    // the text for lowering. From there on the key lies readable in the buffer handed to the
    // caller.
    return finish(status,
                  guarded([&] { return from_profile(self->preferences->get_pre_shared_key()); }),
                  [](const secret::String& key) { return lower_string(key.reveal()); });
  });
}

// An int8_t result has no value set aside for an error, so a returned 0 means false only when the
// status reports success. The caller has to read the status first.
#define ORVANE_PREF_BOOL_GET(name)                                                            \
  ORVANE_CORE_EXPORT int8_t orvane_client_core_fn_method_orvanepreferences_##name(            \
      uint64_t handle, CallStatus* status) {                                                  \
    return exported(status, [&] {                                                             \
      auto self = lift_object<PreferencesObject>("self", handle);                             \
      return finish(status, guarded([&] { return from_profile(self->preferences->name()); }), \
                    lower_flag);                                                              \
    });                                                                                       \
  }
ORVANE_PREF_BOOL_GET(get_block_inbound)
ORVANE_PREF_BOOL_GET(get_disable_client_routes)
ORVANE_PREF_BOOL_GET(get_disable_dns)
ORVANE_PREF_BOOL_GET(get_disable_firewall)
ORVANE_PREF_BOOL_GET(get_disable_server_routes)
ORVANE_PREF_BOOL_GET(get_lazy_connection_enabled)
ORVANE_PREF_BOOL_GET(get_rosenpass_enabled)
ORVANE_PREF_BOOL_GET(get_rosenpass_permissive)
ORVANE_PREF_BOOL_GET(get_server_ssh_allowed)
ORVANE_PREF_BOOL_GET(has_pre_shared_key)
#undef ORVANE_PREF_BOOL_GET

#define ORVANE_PREF_TEXT_SET(name, arg)                                                     \
  ORVANE_CORE_EXPORT void orvane_client_core_fn_method_orvanepreferences_##name(            \
      uint64_t handle, CoreBuffer arg, CallStatus* status) {                                \
    exported(status, [&] {                                                                  \
      auto lifted = lift_string(arg);                                                       \
      auto self = lift_object<PreferencesObject>("self", handle);                           \
      auto text = lift_arg(#arg, std::move(lifted));                                        \
      finish(status, guarded([&] { return from_profile(self->preferences->name(text)); })); \
    });                                                                                     \
  }
ORVANE_PREF_TEXT_SET(set_admin_url, url)
ORVANE_PREF_TEXT_SET(set_management_url, url)
ORVANE_PREF_TEXT_SET(set_pre_shared_key, key)
#undef ORVANE_PREF_TEXT_SET

#define ORVANE_PREF_BOOL_SET(name, arg)                                                      \
  ORVANE_CORE_EXPORT void orvane_client_core_fn_method_orvanepreferences_##name(             \
      uint64_t handle, int8_t arg, CallStatus* status) {                                     \
    exported(status, [&] {                                                                   \
      auto self = lift_object<PreferencesObject>("self", handle);                            \
      const bool value = lift_bool(#arg, arg);                                               \
      finish(status, guarded([&] { return from_profile(self->preferences->name(value)); })); \
    });                                                                                      \
  }
ORVANE_PREF_BOOL_SET(set_block_inbound, block)
ORVANE_PREF_BOOL_SET(set_disable_client_routes, disable)
ORVANE_PREF_BOOL_SET(set_disable_dns, disable)
ORVANE_PREF_BOOL_SET(set_disable_firewall, disable)
ORVANE_PREF_BOOL_SET(set_disable_server_routes, disable)
ORVANE_PREF_BOOL_SET(set_lazy_connection_enabled, enabled)
ORVANE_PREF_BOOL_SET(set_rosenpass_enabled, enabled)
ORVANE_PREF_BOOL_SET(set_rosenpass_permissive, permissive)
ORVANE_PREF_BOOL_SET(set_server_ssh_allowed, allowed)
#undef ORVANE_PREF_BOOL_SET

// ---- OrvaneProfile ----

ORVANE_CORE_EXPORT uint64_t orvane_client_core_fn_clone_orvaneprofile(uint64_t h, CallStatus* s) {
  return clone_client_object<ProfileObject>(h, s);
}
ORVANE_CORE_EXPORT void orvane_client_core_fn_free_orvaneprofile(uint64_t h, CallStatus* s) {
  free_client_object<ProfileObject>(h, s);
}

ORVANE_CORE_EXPORT uint64_t
orvane_client_core_fn_constructor_orvaneprofile_open(CoreBuffer config_path, CallStatus* status) {
  return exported(status, [&] {
    auto path = lift_arg("config_path", lift_string(config_path));
    return finish(status, guarded([&]() -> tl::expected<uint64_t, OrvaneError> {
                    // Each open gets a FileSelectionRecords of its own, handed over by shared_ptr,
                    // so two profiles opened from one path do not share a records object through
                    // this call.
                    auto opened = from_profile(profile::OrvaneProfile::open(
                        path, std::make_shared<store::FileSelectionRecords>()));
                    if (!opened) return tl::unexpected(opened.error());
                    return new_profile_handle(std::move(*opened));
                  }),
                  lower_handle);
  });
}

ORVANE_CORE_EXPORT void orvane_client_core_fn_method_orvaneprofile_ensure_device_identity(
    uint64_t handle, CallStatus* status) {
  exported(status, [&] {
    auto self = lift_object<ProfileObject>("self", handle);
    finish(status, guarded([&] { return from_profile(self->profile->ensure_device_identity()); }));
  });
}

ORVANE_CORE_EXPORT CoreBuffer
orvane_client_core_fn_method_orvaneprofile_inspect_selection_migration(uint64_t handle,
                                                                       CoreBuffer state_base_path,
                                                                       CallStatus* status) {
  return exported(status, [&] {
    auto lifted = lift_string(state_base_path);
    auto self = lift_object<ProfileObject>("self", handle);
    auto base = lift_arg("state_base_path", std::move(lifted));
    return finish(status, guarded([&] {
                    // The inspection stays in the profile layer's types through the guard. The
                    // lowering lambda turns it into the public form once there is a value, so
                    // to_api is not reached on an error.
                    return from_profile(self->profile->inspect_selection_migration(base));
                  }),
                  [](const profile::SelectionMigrationInspection& i) { return lower(to_api(i)); });
  });
}

ORVANE_CORE_EXPORT uint64_t
orvane_client_core_fn_method_orvaneprofile_preferences(uint64_t handle, CallStatus* status) {
  return exported(status, [&] {
    auto self = lift_object<ProfileObject>("self", handle);
    return finish(status, guarded([&]() -> tl::expected<uint64_t, OrvaneError> {
                    // The new handle holds the preferences by shared_ptr, so they remain usable
                    // after the profile's handle is freed. Calling this twice yields two handles,
                    // and both have to be freed.
                    return new_preferences_handle(self->profile->preferences());
                  }),
                  lower_handle);
  });
}

ORVANE_CORE_EXPORT void orvane_client_core_fn_method_orvaneprofile_resolve_selection_migration(
    uint64_t handle, CoreBuffer state_base_path, CoreBuffer inspection_id, CoreBuffer choice,
    CallStatus* status) {
  exported(status, [&] {
    // Three buffers are consumed before self can fail, then unwrapped in parameter order, so a bad
    // inspection_id together with a bad choice is reported as inspection_id.
    auto base_lifted = lift_string(state_base_path);
    auto id_lifted = lift_string(inspection_id);
    auto choice_lifted = lift<state_namespace::SelectionMigrationChoice>(choice);
    auto self = lift_object<ProfileObject>("self", handle);
    auto base = lift_arg("state_base_path", std::move(base_lifted));
    auto id = lift_arg("inspection_id", std::move(id_lifted));
    // This step changes the type of the choice and nothing else. Whether the choice is among those
    // the inspection listed as permitted is not decided here.
    auto picked = from_api(lift_arg("choice", std::move(choice_lifted)));
    finish(status, guarded([&] {
             return from_profile(self->profile->resolve_selection_migration(base, id, picked));
           }));
  });
}

// ---- TenantStore ----

ORVANE_CORE_EXPORT uint64_t orvane_client_core_fn_clone_tenantstore(uint64_t h, CallStatus* s) {
  return clone_client_object<TenantStoreObject>(h, s);
}
ORVANE_CORE_EXPORT void orvane_client_core_fn_free_tenantstore(uint64_t h, CallStatus* s) {
  free_client_object<TenantStoreObject>(h, s);
}

ORVANE_CORE_EXPORT uint64_t orvane_client_core_fn_constructor_tenantstore_new(
    CoreBuffer tenant_base_dir, CoreBuffer state_base_path, CallStatus* status) {
  return exported(status, [&] {
    auto dir_lifted = lift_string(tenant_base_dir);
    auto base_lifted = lift_string(state_base_path);
    auto dir = lift_arg("tenant_base_dir", std::move(dir_lifted));
    auto base = lift_arg("state_base_path", std::move(base_lifted));
    return finish(status, guarded([&]() -> tl::expected<uint64_t, OrvaneError> {
                    // The store's errors are already of the facade's type, so they need no
                    // from_profile conversion, in contrast to the profile and preferences
                    // constructors.
                    auto created = store::TenantStore::create(dir, base);
                    if (!created) return tl::unexpected(created.error());
                    return make_object<TenantStoreObject>(TenantStoreObject{std::move(*created)})
                        .into_handle();
                  }),
                  lower_handle);
  });
}

ORVANE_CORE_EXPORT CoreBuffer
orvane_client_core_fn_method_tenantstore_current_tenant(uint64_t handle, CallStatus* status) {
  return exported(status, [&] {
    auto self = lift_object<TenantStoreObject>("self", handle);
    // Having no current tenant is a success with an empty optional, kept apart from an error,
    // which goes through the status.
    return finish(status, guarded([&] { return self->store->current_tenant(); }),
                  [](const std::optional<tenant_list::TenantInfo>& t) { return lower(t); });
  });
}

ORVANE_CORE_EXPORT void orvane_client_core_fn_method_tenantstore_forget_tenant(
    uint64_t handle, CoreBuffer account_id, CallStatus* status) {
  exported(status, [&] {
    auto lifted = lift_string(account_id);
    auto self = lift_object<TenantStoreObject>("self", handle);
    auto id = lift_arg("account_id", std::move(lifted));
    // Success carries no value. Profile handles that were opened for this tenant earlier are not
    // freed by the call, so the caller still has to release them.
    finish(status, guarded([&] { return self->store->forget_tenant(id); }));
  });
}

ORVANE_CORE_EXPORT CoreBuffer orvane_client_core_fn_method_tenantstore_list_enrolled_tenants(
    uint64_t handle, CallStatus* status) {
  return exported(status, [&] {
    auto self = lift_object<TenantStoreObject>("self", handle);
    // An empty list is a valid success. The list is written into one buffer, so later changes to
    // the store do not show in it and need another call.
    return finish(status, guarded([&] { return self->store->list_enrolled_tenants(); }),
                  [](const std::vector<tenant_list::TenantInfo>& t) { return lower(t); });
  });
}

// The handle is made after the store member has succeeded; on an error the lambda returns first,
// and the caller has nothing to free. The store's errors pass through unchanged, since the member
// already returns the facade's type.
#define ORVANE_STORE_PROFILE(name)                                                 \
  ORVANE_CORE_EXPORT uint64_t orvane_client_core_fn_method_tenantstore_##name(     \
      uint64_t handle, CoreBuffer account_id, CallStatus* status) {                \
    return exported(status, [&] {                                                  \
      auto lifted = lift_string(account_id);                                       \
      auto self = lift_object<TenantStoreObject>("self", handle);                  \
      auto id = lift_arg("account_id", std::move(lifted));                         \
      return finish(status, guarded([&]() -> tl::expected<uint64_t, OrvaneError> { \
                      auto opened = self->store->name(id);                         \
                      if (!opened) return tl::unexpected(opened.error());          \
                      return new_profile_handle(std::move(*opened));               \
                    }),                                                            \
                    lower_handle);                                                 \
    });                                                                            \
  }
// Both exports return a profile handle that the caller owns. One that calls switch_tenant for its
// effect alone still has to free the result.
ORVANE_STORE_PROFILE(open_tenant_profile)
ORVANE_STORE_PROFILE(switch_tenant)
#undef ORVANE_STORE_PROFILE

}  // extern "C"
