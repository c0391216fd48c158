/*
 * Turns a VPN configuration into a property dictionary and back, and builds the service's errors
 * from their codes. Unset optional fields are left out of the dictionary, so on reading a missing
 * key means unset. Reading returns nothing when the identifier, revision, protocol type, a flag or
 * the rules have the wrong shape, while optional text of the wrong kind counts as absent.
 */
#include "host/vpn/vpn_service.h"

namespace orvane::host::vpn {

namespace {

// Null stands both for a missing key and for a value that is not a string, so callers cannot tell
// the two apart. The pointer leads into `d` and is valid no longer than that entry.
const std::string* text(const PropertyDictionary& d, const char* key) {
  auto it = d.find(key);
  return it == d.end() ? nullptr : it->second.get<std::string>();
}

}  // namespace

Error vpn_error(ErrorCode code) {
  // The numeric value of the code is the index here, unchecked: a new code needs its text at the
  // matching position.
  static const char* const kTexts[] = {
      "",
      "The VPN configuration is invalid.",
      "The VPN configuration is disabled.",
      "The VPN connection failed.",
      "The VPN configuration is stale.",
      "The VPN configuration could not be read or written.",
      "An unknown VPN configuration error occurred.",
  };
  auto c = static_cast<std::int64_t>(code);
  return Error{std::string(kErrorDomain), c, kTexts[c], {}, nullptr};
}

PropertyDictionary to_dictionary(const Configuration& c) {
  PropertyDictionary d;
  d["identifier"] = c.identifier;
  d["revision"] = static_cast<std::int64_t>(c.revision);
  if (c.protocol) {
    PropertyDictionary p;
    if (const auto* tp = std::get_if<TunnelProviderProtocol>(&*c.protocol)) {
      p["type"] = "tunnelProvider";
      if (tp->providerBundleIdentifier)
        p["providerBundleIdentifier"] = *tp->providerBundleIdentifier;
      if (tp->serverAddress) p["serverAddress"] = *tp->serverAddress;
      if (tp->providerConfiguration) p["providerConfiguration"] = *tp->providerConfiguration;
    } else {
      // Of any other protocol the type name alone is written, and reading restores no more than
      // that.
      p["type"] = std::get<OtherProtocol>(*c.protocol).type;
    }
    d["protocol"] = std::move(p);
  }
  if (c.localizedDescription) d["localizedDescription"] = *c.localizedDescription;
  d["isEnabled"] = c.isEnabled;
  d["isOnDemandEnabled"] = c.isOnDemandEnabled;
  if (c.onDemandRules) d["onDemandRules"] = *c.onDemandRules;
  return d;
}

std::optional<Configuration> from_dictionary(const PropertyDictionary& d) {
  Configuration c;
  const auto* id = text(d, "identifier");
  auto rev = d.find("revision");
  // Revision 0 passes; -1 is refused, since the unsigned cast below would make it
  // 18446744073709551615.
  if (id == nullptr || rev == d.end() || rev->second.get<std::int64_t>() == nullptr ||
      *rev->second.get<std::int64_t>() < 0) {
    return std::nullopt;
  }
  c.identifier = *id;
  c.revision = static_cast<std::uint64_t>(*rev->second.get<std::int64_t>());
  if (auto it = d.find("protocol"); it != d.end()) {
    const auto* p = it->second.get<PropertyDictionary>();
    const auto* type = p ? text(*p, "type") : nullptr;
    if (type == nullptr) return std::nullopt;
    if (*type == "tunnelProvider") {
      TunnelProviderProtocol tp;
      if (const auto* b = text(*p, "providerBundleIdentifier")) tp.providerBundleIdentifier = *b;
      if (const auto* s = text(*p, "serverAddress")) tp.serverAddress = *s;
      // Looked up without `text`, so that a value of the wrong kind refuses the whole
      // configuration instead of passing for unset.
      if (auto pc = p->find("providerConfiguration"); pc != p->end()) {
        const auto* dict = pc->second.get<PropertyDictionary>();
        if (dict == nullptr) return std::nullopt;
        tp.providerConfiguration = *dict;
      }
      c.protocol = tp;
    } else {
      c.protocol = OtherProtocol{*type};
    }
  }
  if (const auto* desc = text(d, "localizedDescription")) c.localizedDescription = *desc;
  // A missing key succeeds and leaves `out` at its default; false means the key is there but holds
  // no boolean.
  auto flag = [&](const char* key, bool& out) {
    auto it = d.find(key);
    if (it == d.end()) return true;
    const auto* b = it->second.get<bool>();
    if (b == nullptr) return false;
    out = *b;
    return true;
  };
  if (!flag("isEnabled", c.isEnabled) || !flag("isOnDemandEnabled", c.isOnDemandEnabled)) {
    return std::nullopt;
  }
  if (auto it = d.find("onDemandRules"); it != d.end()) {
    const auto* rules = it->second.get<PropertyArray>();
    if (rules == nullptr) return std::nullopt;
    c.onDemandRules = *rules;
  }
  return c;
}

}  // namespace orvane::host::vpn
