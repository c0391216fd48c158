/*
 * Passes news about the tunnel between processes that share an application group. The signal half
 * posts and observes a notification whose name is derived from the group identifier, so both sides
 * must pass the same one. The store half keeps a single stop record as JSON under a fixed key in
 * the group's defaults suite: save() encodes and sets it, load() fetches and decodes it.
 */
#include "app/vpn/tunnel_facts_signal.h"

#include <nlohmann/json.hpp>

#include "host/storage/containers.h"

namespace orvane::app {

std::string TunnelFactsSignal::name(std::string_view appGroupID) {
  return std::string(appGroupID) + ".tunnelFactsChanged";
}

void TunnelFactsSignal::post(host::notify::Notifier& notifier, std::string_view appGroupID) {
  notifier.post(name(appGroupID));
}

std::unique_ptr<TunnelFactsObservation> TunnelFactsSignal::observe(
    host::notify::Notifier& notifier, std::string_view appGroupID,
    std::function<void()> handler) {
  return std::make_unique<TunnelFactsObservation>(
      notifier.observe(name(appGroupID), std::move(handler)));
}

std::string ProviderStopMetadataStore::encode(const ProviderStopMetadata& record) {
  nlohmann::ordered_json json;
  json["reasonName"] = record.reasonName;
  json["reasonRawValue"] = record.reasonRawValue;
  // Shifts the time from the 1970 epoch to 2001, so 978307260 is stored as 60; decode() adds the
  // same offset back.
  json["observedAt"] = record.observedAt - kReferenceDateOffset;
  json["wasConnected"] = record.wasConnected;
  return json.dump();
}

std::optional<ProviderStopMetadata> ProviderStopMetadataStore::decode(std::string_view bytes) {
  // The size is checked before parsing: 65536 bytes still pass, 65537 are refused.
  if (bytes.size() > 64 * 1024) return std::nullopt;
  auto json = nlohmann::json::parse(bytes, nullptr, false);
  if (json.is_discarded() || !json.is_object()) return std::nullopt;
  auto name = json.find("reasonName");
  auto raw = json.find("reasonRawValue");
  auto at = json.find("observedAt");
  auto connected = json.find("wasConnected");
  // A missing or mistyped field rejects the whole record, so no caller sees a half-filled one. The
  // raw value must be a JSON integer (3.0 is refused), while observedAt may be any JSON number.
  if (name == json.end() || !name->is_string() || raw == json.end() || !raw->is_number_integer() ||
      at == json.end() || !at->is_number() || connected == json.end() ||
      !connected->is_boolean()) {
    return std::nullopt;
  }
  return ProviderStopMetadata{name->get<std::string>(), raw->get<std::int64_t>(),
                              at->get<double>() + kReferenceDateOffset, connected->get<bool>()};
}

tl::expected<void, std::error_code> ProviderStopMetadataStore::save(
    const ProviderStopMetadata& record, const host::storage::AppGroupContainers& groups,
    std::string_view appGroupID) {
  auto suite = host::storage::UserDefaults::suite(groups, appGroupID);
  if (!suite) return tl::unexpected(std::make_error_code(std::errc::no_such_file_or_directory));
  return suite->set(key, host::Data{encode(record)});
}

std::optional<ProviderStopMetadata> ProviderStopMetadataStore::load(
    const host::storage::AppGroupContainers& groups, std::string_view appGroupID) {
  auto suite = host::storage::UserDefaults::suite(groups, appGroupID);
  // An absent suite, an absent key, a value that is not data and bytes that do not decode all end
  // as the same empty result.
  if (!suite) return std::nullopt;
  auto value = suite->value(key);
  if (!value) return std::nullopt;
  const auto* data = value->get<host::Data>();
  if (data == nullptr) return std::nullopt;
  return decode(data->bytes);
}

}  // namespace orvane::app
