/*
 * Turns one JSON answer into a ProviderView, or into an error that names the first check to refuse
 * it. parse_session_snapshot settles the size, the syntax and the kind of answer, then hands the
 * session object to parse_session, which fills one PeerRow per peer. Absent or null peer fields
 * become defaults, while a field of the wrong type refuses the whole answer, so a caller never
 * gets a partial list. path_word is kept apart from the JSON so that PathFacts from another source
 * give the same words.
 */
#include "cmd/devnet/provider_status.h"

#include <cctype>
#include <cmath>

#include <nlohmann/json.hpp>

namespace orvane::devnet {
namespace {

using json = nlohmann::json;
using Fail = tl::unexpected<std::string>;

// Text fields are cut: the status file is read by people and by the kit's own table.
constexpr std::size_t kMaxText = 256;

// An absent or null field is an empty string, not a failure. `error` is written only on failure,
// so a caller can make several calls and test it once.
std::optional<std::string> text(const json& object, const char* key, std::string& error) {
  const auto it = object.find(key);
  if (it == object.end() || it->is_null()) return std::string();
  if (!it->is_string()) {
    error = std::string("\"") + key + "\" is not text";
    return std::nullopt;
  }
  return it->get_ref<const std::string&>().substr(0, kMaxText);
}

std::optional<std::uint64_t> count(const json& object, const char* key, std::string& error) {
  const auto it = object.find(key);
  if (it == object.end() || it->is_null()) return std::uint64_t{0};
  // A number written with a fraction is refused even when whole: 12 passes, 12.0 and -1 do not.
  if (!it->is_number_unsigned() && !(it->is_number_integer() && it->get<long long>() >= 0)) {
    error = std::string("\"") + key + "\" is not a count";
    return std::nullopt;
  }
  return it->get<std::uint64_t>();
}

// Any other word, an absent status included, counts as "Idle".
std::string status_word(const std::string& status) {
  if (status == "connected") return "Connected";
  if (status == "connecting") return "Connecting";
  return "Idle";
}

// The provider's path kind in the status file's words. "directPeerDiscovered" covers both a pair
// with a peer-reflexive end and one the core has not reported; only the first comes with the
// pair's remote endpoint.
std::string provider_path_word(const std::string& kind, const std::string& remote) {
  using T = PathFacts::Transport;
  // A kind not listed below keeps Transport::none and so ends as "-".
  PathFacts facts;
  if (kind == "direct") {
    facts = {T::ice, false, true};
  } else if (kind == "directPeerDiscovered") {
    // With a remote endpoint this gives "direct", without one "ice".
    facts = {T::ice, false, !remote.empty()};
  } else if (kind == "relayed") {
    facts = {T::ice, true, true};
  } else if (kind == "relayedServer") {
    facts.transport = T::relay;
  } else if (kind == "pending") {
    facts.transport = T::pending;
  }
  return path_word(facts);
}

// The cast to unsigned char is needed because toupper is undefined for negative char values.
std::string capitalised(std::string word) {
  if (!word.empty()) word[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(word[0])));
  return word;
}

// The snapshot's own members: the tunnel's state, this device and the peers, each either
// beside the others or under "peerSnapshot".
tl::expected<ProviderView, std::string> parse_session(const json& session) {
  ProviderView view;
  const auto state = session.find("tunnelState");
  // The object test must come first, as value() throws on anything else; a missing "type" yields
  // null, which is not a string.
  if (state == session.end() || !state->is_object() || !state->value("type", json()).is_string()) {
    return Fail("\"tunnelState\" is missing");
  }
  view.state = capitalised((*state)["type"].get<std::string>().substr(0, 64));
  // Only "currentDevice" and "peers" move to the nested object; "tunnelState" is read from the
  // session itself.
  const json* snapshot = &session;
  if (const auto nested = session.find("peerSnapshot"); nested != session.end()) {
    if (!nested->is_object()) return Fail("\"peerSnapshot\" is not an object");
    snapshot = &*nested;
  }
  if (const auto own = snapshot->find("currentDevice"); own != snapshot->end() && !own->is_null()) {
    if (!own->is_object() || !own->value("ip", json()).is_string()) {
      return Fail("\"currentDevice\" has no address");
    }
    view.own_ip = (*own)["ip"].get<std::string>().substr(0, 64);
  }
  const auto peers = snapshot->find("peers");
  // An empty list is valid, a missing one is not.
  if (peers == snapshot->end() || !peers->is_array()) return Fail("\"peers\" is not a list");
  if (peers->size() > kMaxSnapshotPeers) return Fail("more peers than the status file holds");
  std::string error;
  for (const auto& p : *peers) {
    if (!p.is_object()) return Fail("a peer is not an object");
    PeerRow row;
    auto key = text(p, "publicKey", error);
    auto ip = text(p, "ip", error);
    auto fqdn = text(p, "fqdn", error);
    auto status = text(p, "status", error);
    auto kind = text(p, "pathKind", error);
    auto remote = text(p, "remoteEndpoint", error);
    auto rx = count(p, "rxBytes", error);
    auto tx = count(p, "txBytes", error);
    // Must precede the dereferences below: an empty `error` proves that all eight optionals hold a
    // value. If several fields are wrong, the last one read is named.
    if (!error.empty()) return Fail("a peer's " + error);
    row.key = *key;
    row.ip = *ip;
    row.fqdn = *fqdn;
    row.status = status_word(*status);
    row.path = provider_path_word(*kind, *remote);
    row.remote = *remote;
    row.rx = *rx;
    row.tx = *tx;
    if (const auto at = p.find("lastHandshakeAt"); at != p.end() && !at->is_null()) {
      // The upper bound also keeps the product within llround's range. Seconds become
      // milliseconds: 1700000000.25 gives 1700000000250.
      if (!at->is_number() || !std::isfinite(at->get<double>()) || at->get<double>() < 0 ||
          at->get<double>() >= 253402300800.0) {  // the year 10000
        return Fail("a peer's \"lastHandshakeAt\" is not a time");
      }
      row.handshake_ms = static_cast<std::uint64_t>(std::llround(at->get<double>() * 1000.0));
    }
    // Null is tested here because count() would turn it into 0, and an unknown round trip must
    // stay unset.
    if (const auto rtt = p.find("rttMs"); rtt != p.end() && !rtt->is_null()) {
      auto value = count(p, "rttMs", error);
      if (!value) return Fail("a peer's " + error);
      row.rtt_ms = *value;
    }
    view.peers.push_back(std::move(row));
  }
  return view;
}

}  // namespace

std::string path_word(const PathFacts& facts) {
  switch (facts.transport) {
    case PathFacts::Transport::relay: return "relay";
    case PathFacts::Transport::ice:
      // Tested before pair_reported, so one TURN end is enough for "turn" even while the pair is
      // unreported.
      if (facts.relayed) return "turn";
      return facts.pair_reported ? "direct" : "ice";
    case PathFacts::Transport::none:
    case PathFacts::Transport::pending: break;
  }
  return "-";
}

tl::expected<ProviderView, std::string> parse_session_snapshot(std::string_view reply) {
  // Checked before parsing, so an oversized reply never costs a document tree.
  if (reply.size() > kMaxSnapshotBytes) return Fail("the snapshot is larger than its bound");
  json doc;
  try {
    doc = json::parse(reply);
  } catch (const json::exception&) {
    return Fail("the answer is not JSON");
  }
  // The value() calls below are outside the try and would throw on an array or a bare number.
  if (!doc.is_object()) return Fail("the answer is not an object");
  const auto type = doc.value("type", json()).is_string() ? doc["type"].get<std::string>() : "";
  if (type == "error") {
    const auto message = doc.value("message", json());
    return Fail("the provider answered with an error" +
                (message.is_string() ? ": " + message.get<std::string>().substr(0, kMaxText) : ""));
  }
  if (type != "peerSessionSnapshot") return Fail("the answer is not a peer-session snapshot");
  // The session's members may sit under "peerSession" or directly in the answer; the nested form
  // wins when present.
  if (const auto nested = doc.find("peerSession"); nested != doc.end()) {
    if (!nested->is_object()) return Fail("\"peerSession\" is not an object");
    return parse_session(*nested);
  }
  return parse_session(doc);
}

}  // namespace orvane::devnet
