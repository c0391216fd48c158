/*
 * Carries calls across the flat C boundary: arguments are lowered into core buffers, the call runs
 * with a CallStatus, and the returned buffer is lifted into a C++ value. Free functions go through
 * makeCoreCall, handle operations and TotpSetup getters through makeCoreCallOrDie.
 */
#include "platform/core_api/orvane_core.h"

namespace orvane::core_api {

std::string version() {
  return liftString(
      makeCoreCall([](CallStatus* s) { return orvane_client_core_fn_func_version(s); }));
}

TunnelConfig bindingSmoke(const TunnelConfig& config) {
  const CoreBuffer arg = lowerValue(config);
  return liftValue<TunnelConfig>(makeCoreCall(
      [&](CallStatus* s) { return orvane_client_core_fn_func_binding_smoke(arg, s); }));
}

void setPersistentHostname(const std::optional<std::string>& name) {
  // An absent name is lowered as well, so the core receives an encoded empty optional.
  const CoreBuffer arg = lowerValue(name);
  makeCoreCall([&](CallStatus* s) { orvane_client_core_fn_func_set_persistent_hostname(arg, s); });
}

std::uint64_t TotpSetupFlat::clone(std::uint64_t handle) {
  return makeCoreCallOrDie(
      [&](CallStatus* s) { return orvane_client_core_fn_clone_totpsetup(handle, s); });
}

void TotpSetupFlat::free(std::uint64_t handle) {
  makeCoreCallOrDie([&](CallStatus* s) { orvane_client_core_fn_free_totpsetup(handle, s); });
}

namespace {

// A secret text result: copied into secret storage, and the core's copy wiped before release.
secret::String takeSecret(CoreBuffer text) {
  // The view still points into the core's buffer, so this copy must be finished before the wipe
  // below.
  secret::String out(std::string_view(reinterpret_cast<const char*>(bufferBytes(text).data()),
                                      bufferBytes(text).size()));
  // Wiping has to precede freeCoreBuffer, after which the memory may no longer be touched.
  secret::wipe(text.data, text.len);
  freeCoreBuffer(text);
  return out;
}

}  // namespace

secret::String TotpSetup::uri() const {
  // The call is given a cloned handle rather than the object's own.
  const auto self = cloneHandle();
  return takeSecret(makeCoreCallOrDie(
      [&](CallStatus* s) { return orvane_client_core_fn_method_totpsetup_uri(self, s); }));
}

secret::String TotpSetup::secret() const {
  const auto self = cloneHandle();
  return takeSecret(makeCoreCallOrDie(
      [&](CallStatus* s) { return orvane_client_core_fn_method_totpsetup_secret(self, s); }));
}

}  // namespace orvane::core_api
