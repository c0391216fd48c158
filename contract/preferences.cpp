/*
 * Converts the engine preferences and their snapshot to and from JSON. The snapshot functions use
 * the preferences functions for two sets, the committed one and the applied one, which may be
 * absent. Each key is spelt separately in the reader and the writer, so a renamed or added member
 * must be changed in both.
 */
#include "contract/preferences.h"

#include "contract/codecs.h"

namespace orvane::contract {

AdvancedPrefsDTO readJson(Tag<AdvancedPrefsDTO>, const JsonIn& json, Path& path) {
  ObjectReader object(json, path);
  AdvancedPrefsDTO prefs;
  prefs.blockInbound = object.required<bool>("blockInbound");
  prefs.disableDns = object.required<bool>("disableDns");
  prefs.disableClientRoutes = object.required<bool>("disableClientRoutes");
  prefs.disableServerRoutes = object.required<bool>("disableServerRoutes");
  prefs.disableFirewall = object.required<bool>("disableFirewall");
  prefs.serverSshAllowed = object.required<bool>("serverSshAllowed");
  prefs.rosenpassEnabled = object.required<bool>("rosenpassEnabled");
  prefs.rosenpassPermissive = object.required<bool>("rosenpassPermissive");
  // The one switch that may be missing: without it the message reads as false, while the eight
  // switches above must be present.
  prefs.lazyConnectionEnabled = object.optionalOr<bool>("lazyConnectionEnabled", false);
  return prefs;
}

void writeJson(JsonOut& out, const AdvancedPrefsDTO& prefs) {
  ObjectWriter object(out);
  object.put("blockInbound", prefs.blockInbound);
  object.put("disableDns", prefs.disableDns);
  object.put("disableClientRoutes", prefs.disableClientRoutes);
  object.put("disableServerRoutes", prefs.disableServerRoutes);
  object.put("disableFirewall", prefs.disableFirewall);
  object.put("serverSshAllowed", prefs.serverSshAllowed);
  object.put("rosenpassEnabled", prefs.rosenpassEnabled);
  object.put("rosenpassPermissive", prefs.rosenpassPermissive);
  object.put("lazyConnectionEnabled", prefs.lazyConnectionEnabled);
}

PreferencesSnapshotDTO readJson(Tag<PreferencesSnapshotDTO>, const JsonIn& json, Path& path) {
  ObjectReader object(json, path);
  PreferencesSnapshotDTO snapshot;
  snapshot.committed = object.required<AdvancedPrefsDTO>("committed");
  // Left empty when the message has no applied set, which is different from a set with every
  // switch false.
  snapshot.applied = object.optional<AdvancedPrefsDTO>("applied");
  // Tells only whether a pre-shared key is set; the snapshot does not carry the key.
  snapshot.preSharedKeySet = object.required<bool>("preSharedKeySet");
  snapshot.managementUrl = object.required<std::string>("managementUrl");
  snapshot.adminUrl = object.required<std::string>("adminUrl");
  return snapshot;
}

void writeJson(JsonOut& out, const PreferencesSnapshotDTO& snapshot) {
  ObjectWriter object(out);
  object.put("committed", snapshot.committed);
  object.putOptional("applied", snapshot.applied);
  object.put("preSharedKeySet", snapshot.preSharedKeySet);
  object.put("managementUrl", snapshot.managementUrl);
  object.put("adminUrl", snapshot.adminUrl);
}

ORVANE_CONTRACT_JSON(AdvancedPrefsDTO)
ORVANE_CONTRACT_JSON(PreferencesSnapshotDTO)
ORVANE_CONTRACT_JSON(EngineLogLevel)

}  // namespace orvane::contract
