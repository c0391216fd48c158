/*
 * Turns one snapshot of the tunnel, with the context it was started in, into terminal text or a
 * JSON object. Both renderers draw on the same helpers for ages, peer status, path and failure
 * sentences, so the two outputs agree on those. They differ on gaps: the text prints a dash or a
 * word, while the JSON mostly writes null or leaves the key out. Nothing is kept between calls,
 * but ages are measured against the system clock at the moment of rendering, so the same snapshot
 * gives larger ages later.
 */
#include "cmd/orvane/status_view.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <vector>

#include "contract/enum_text.h"

namespace orvane::cmd {

namespace {

using contract::TunnelState;

// Tries the engine's own errors first, and that branch returns on every path; the other reasons
// follow. The last return has no test of its own, so a reason added to the variant later would get
// the migration sentence until it has a branch here.
std::string failureSentence(const TunnelState::FailureReason& reason, const StartContext& c) {
  using Reason = TunnelState::FailureReason;
  if (const auto* engine = std::get_if<Reason::Engine>(&reason.value())) {
    const std::string code = clean(engine->code, 120);
    const std::string message = plainWords(clean(engine->message, 600));
    // The code is searched for the name, not compared with it, so text around it does no harm. The
    // wording of the message then picks the advice. Those searches run on the output of
    // plainWords, so a change to that function can alter which sentence is chosen.
    if (code.find("FenceGateError") != std::string::npos) {
      if (message.find("signed out") != std::string::npos) {
        return "this device is signed out: run `orvane sign-in`, or `orvane up --setup-key-file "
               "FILE` to enrol it again with a setup key";
      }
      if (message.find("reactivation pending") != std::string::npos) {
        return "this device waits for a sign-in after its sign-out: run `orvane sign-in`";
      }
      return "the provider refused to start the tunnel (" + message + ")";
    }
    // This has to come before the next test, which also accepts "Authentication": in the other
    // order a refused setup key would be reported as a management service that could not be used.
    if (code == "Authentication" && c.setupKey) {
      return "the setup key was refused by the management service at " + c.managementUrl + " (" +
             message + ")";
    }
    if (code == "Management" || code == "Authentication") {
      return "the management service at " + c.managementUrl + " could not be used: " + message;
    }
    // Refusals no retry mends: the way back in is named.
    if (code == "RegistrationRequired") {
      return "the management service at " + c.managementUrl +
             " no longer knows this device: enrol it again with `orvane up --setup-key-file FILE` "
             "or `orvane sign-in`";
    }
    if (code == "SessionExpired" || code == "NotEnrolled" || code == "AccessDenied") {
      return "the organisation no longer admits this device (" + message +
             "): run `orvane sign-in`, or `orvane up --setup-key-file FILE` to enrol it with a "
             "setup key";
    }
    if (code == "START_FAILED") {
      return "the tunnel ended before it connected; see the provider's log " + c.providerLog;
    }
    // An unlisted code is printed as it came, so a new kind of engine error still leaves something
    // to look up in the log.
    return "the tunnel failed (" + code + "): " + message + "; see the provider's log " +
           c.providerLog;
  }
  if (std::holds_alternative<Reason::NoTenantMemberships>(reason.value())) {
    return "the signed-in account belongs to no organisation: ask its administrator, or sign in "
           "with another account (`orvane sign-in`)";
  }
  if (std::holds_alternative<Reason::OrganizationRejected>(reason.value())) {
    return "the organisation refused this device: ask its administrator";
  }
  if (const auto* stranded = std::get_if<Reason::Stranded>(&reason.value())) {
    return "the move to organisation " + clean(stranded->targetAccountId, 120) +
           " did not finish: run `orvane tenant switch " + clean(stranded->targetAccountId, 120) +
           "` again, or `orvane sign-in`";
  }
  return "the provider's stored data must be migrated before the tunnel can start; see the "
         "provider's log " +
         c.providerLog;
}

std::string bytesText(std::optional<std::uint64_t> n) {
  if (!n) return "-";
  char buf[32];
  if (*n >= 10 * 1024 * 1024) {
    std::snprintf(buf, sizeof buf, "%.1f MiB", static_cast<double>(*n) / 1048576.0);
  } else if (*n >= 10 * 1024) {
    std::snprintf(buf, sizeof buf, "%.1f KiB", static_cast<double>(*n) / 1024.0);
  } else {
    std::snprintf(buf, sizeof buf, "%llu B", static_cast<unsigned long long>(*n));
  }
  return buf;
}

// Rounds down, so 59.9 seconds gives 59. A time ahead of the local clock, as after a clock step,
// gives 0 rather than a negative age. No time at all stays empty, so callers can tell "never" from
// "just now".
std::optional<long long> secondsAgo(const std::optional<contract::Date>& at) {
  if (!at) return std::nullopt;
  const double now =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  const double age = now - at->secondsSince1970();
  return age > 0 ? static_cast<long long>(std::floor(age)) : 0;
}

// A path is up before the first WireGuard handshake over it, and stays up while a handshake
// fails on it: without one the peer carries nothing yet.
std::string statusWord(const contract::Peer& peer) {
  switch (peer.status) {
    case contract::Peer::Status::connected:
      // Only the presence of a handshake counts, not its age: an old one still reads "connected".
      return peer.lastHandshakeAt ? "connected" : "connecting";
    case contract::Peer::Status::connecting:
      return "connecting";
    case contract::Peer::Status::disconnected:
      break;
  }
  return "idle";
}

std::string orDash(const std::optional<std::string>& text, std::size_t max) {
  return text && !text->empty() ? clean(*text, max) : "-";
}

std::optional<long long> secondsAgoMs(const std::optional<std::uint64_t>& epochMs) {
  if (!epochMs) return std::nullopt;
  // Dividing by 1000.0 keeps the fraction, so rounding down happens once, in secondsAgo.
  return secondsAgo(contract::Date::fromSecondsSince1970(static_cast<double>(*epochMs) / 1000.0));
}

// For durations, not points in time: no clock is read, and 1999 ms gives 1.
std::optional<long long> wholeSeconds(const std::optional<std::uint64_t>& ms) {
  if (!ms) return std::nullopt;
  return static_cast<long long>(*ms / 1000);
}

// The management service's connection in words, with the time of its last update.
std::string managementWords(const contract::ControlPlaneDiag& c) {
  // Must come first: an empty report has no state either, and would otherwise read "connecting".
  if (c.isEmpty()) return "state not reported by the provider";
  // Stays only when a state is set but matches none of the tests below. An unset optional equals
  // none of the enum values, so those tests leave "connecting" in place.
  std::string words = "state unknown";
  if (!c.mgmtState) words = "connecting";
  if (c.mgmtState == contract::MgmtState::connected) words = "connected";
  if (c.mgmtState == contract::MgmtState::backingOff) words = "not reachable, retrying";
  if (c.mgmtState == contract::MgmtState::disconnected) words = "disconnected";
  const auto ago = secondsAgoMs(c.mgmtLastSyncEpochMs);
  return words + (ago ? "; last update " + std::to_string(*ago) + " s ago" : "; no update yet");
}

// The rendezvous service's connection in words, with the age of its stream.
std::string rendezvousWords(const contract::ControlPlaneDiag& c) {
  if (c.isEmpty()) return "state not reported by the provider";
  const auto age = wholeSeconds(c.streamAgeMs);
  // The same age is worded in two ways: as the time connected so far here, and as the time since
  // the last connection in the other states.
  if (c.signalState == contract::SignalState::connected) {
    return "connected" + (age ? " for " + std::to_string(*age) + " s" : std::string());
  }
  std::string words = "state unknown";
  if (!c.signalState) words = "connecting";
  // A set state of connecting means retrying, and rendezvousDown counts it as down as well; only
  // an unset state is worded as "connecting".
  if (c.signalState == contract::SignalState::connecting) words = "not reachable, retrying";
  if (c.signalState == contract::SignalState::dead) words = "disconnected";
  return words + (age ? "; last connected " + std::to_string(*age) + " s ago" : std::string());
}

// An unset state is not down, so a tunnel whose service has not reported yet gets no note.
bool managementDown(const contract::ControlPlaneDiag& c) {
  return c.mgmtState == contract::MgmtState::backingOff ||
         c.mgmtState == contract::MgmtState::disconnected;
}

bool rendezvousDown(const contract::ControlPlaneDiag& c) {
  return c.signalState == contract::SignalState::connecting ||
         c.signalState == contract::SignalState::dead;
}

// What a connected tunnel cannot do while a service is away.
std::string connectedNote(const StatusView& view) {
  const bool connected = std::holds_alternative<TunnelState::Connected>(view.state.value()) ||
                         std::holds_alternative<TunnelState::RoutesChanged>(view.state.value());
  // Returns an empty string when there is nothing to add, so statusText can append the result to
  // any state sentence.
  if (!view.connections || !connected) return "";
  std::vector<std::string> notes;
  if (managementDown(*view.connections)) {
    notes.push_back("peers and routes stay as last received until the management service is back");
  }
  if (rendezvousDown(*view.connections)) {
    notes.push_back("new peer connections wait for the rendezvous service");
  }
  std::string out;
  // The first note opens the bracket and later ones follow a semicolon, so two notes give "
  // (first; second)". The bracket is closed below only if one was opened.
  for (const auto& note : notes) out += (out.empty() ? " (" : "; ") + note;
  return out.empty() ? out : out + ")";
}

// A state in the core's own words; "connecting" before the first report, "unknown" when the
// provider reported none.
template <typename E>
std::string stateText(const contract::ControlPlaneDiag& c, const std::optional<E>& state) {
  if (state) return std::string(contract::rawValue(*state));
  return c.isEmpty() ? "unknown" : "connecting";
}

Json optionalNumber(const std::optional<long long>& n) {
  // Tests presence, not value, so 0 stays 0. Both arms are wrapped in Json because the conditional
  // needs one common type.
  return n ? Json(*n) : Json(nullptr);
}

}  // namespace

// Decides whether statusJson adds "error". Offline and disconnected are not failures here.
bool isFailure(const TunnelState& state) {
  return std::holds_alternative<TunnelState::Failed>(state.value()) ||
         std::holds_alternative<TunnelState::SignInRequired>(state.value());
}

std::string stateSentence(const TunnelState& state, const StartContext& context) {
  // The lambda is compiled once per alternative, and "if constexpr" drops the branches that do not
  // fit; s.reason would not compile for alternatives without that member. The return type is
  // spelled out because branches return both literals and strings. An alternative with no branch
  // falls through to its log label.
  return std::visit(
      [&](const auto& s) -> std::string {
        using T = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<T, TunnelState::Disconnected>) return "disconnected";
        if constexpr (std::is_same_v<T, TunnelState::Connecting>) return "connecting";
        if constexpr (std::is_same_v<T, TunnelState::Connected>) return "connected";
        if constexpr (std::is_same_v<T, TunnelState::RoutesChanged>) return "connected";
        if constexpr (std::is_same_v<T, TunnelState::Disconnecting>) return "disconnecting";
        if constexpr (std::is_same_v<T, TunnelState::Offline>) {
          return "offline: the host has no network; the tunnel resumes when it has";
        }
        if constexpr (std::is_same_v<T, TunnelState::SignInRequired>) {
          return "this device has no key: run `orvane up --setup-key-file FILE` or `orvane "
                 "sign-in`";
        }
        if constexpr (std::is_same_v<T, TunnelState::Failed>) {
          return failureSentence(s.reason, context);
        }
        return clean(state.logLabel(), 200);
      },
      state.value());
}

std::string pathWord(const contract::Peer& peer) {
  using Kind = contract::Peer::PathKind;
  // A missing kind and a pending one both end as a dash.
  if (!peer.pathKind) return "-";
  switch (*peer.pathKind) {
    case Kind::direct:
      return "direct";
    // A pair with a peer-reflexive end comes with its remote endpoint; one the core has not
    // reported yet may still be either kind.
    case Kind::directPeerDiscovered:
      return peer.remoteEndpoint ? "direct" : "ice";
    case Kind::relayed:
      return "turn";
    case Kind::relayedServer:
      return "relay";
    case Kind::pending:
      break;
  }
  return "-";
}

std::string statusText(const StatusView& view, const StartContext& context) {
  std::string out;
  // Pads the label to 11 columns so that values line up; "rendezvous", with 10 letters, still
  // keeps one space.
  auto line = [&out](const std::string& label, const std::string& value) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%-11s", label.c_str());
    out += buf + value + "\n";
  };
  if (!view.configured) {
    line("state", "not set up: run `orvane up --setup-key-file FILE` or `orvane sign-in`");
    // Drops the final newline. Each return in this function comes after at least one line was
    // written, so the size is never zero here and the subtraction cannot wrap.
    return out.substr(0, out.size() - 1);
  }
  if (view.peers && view.peers->currentDevice) {
    const auto& own = *view.peers->currentDevice;
    line("address", clean(own.ip, 64) + (own.fqdn ? "  (" + clean(*own.fqdn, 120) + ")" : ""));
  }
  line("management", view.managementUrl.empty() ? "-" : clean(view.managementUrl, 300));
  if (view.connections) {
    // The empty label places this under the management address as a continuation of that entry.
    line("", managementWords(*view.connections));
    line("rendezvous", rendezvousWords(*view.connections));
  }
  // A pending sign-in replaces the whole state sentence, including the note on services that are
  // away.
  line("state", view.signIn ? view.signIn->second
                            : stateSentence(view.state, context) + connectedNote(view));
  if (!view.peers) return out.substr(0, out.size() - 1);
  char row[512];
  // Header and rows share this format, so the columns agree. A width is only a minimum, which is
  // why the name, address and remote texts below are given limits equal to their widths. Keep a
  // full row below 512 bytes: snprintf would cut a longer one and lose its newline.
  const char* format = "%-28s %-15s %-10s %-7s %-22s %-12s %-10s %-10s %s\n";
  std::snprintf(row, sizeof row, format, "peer", "address", "status", "path", "remote", "handshake",
                "rx", "tx", "rtt");
  out += "\n";
  out += row;
  if (view.peers->peers.empty()) out += "(no peers)\n";
  for (const auto& peer : view.peers->peers) {
    const auto ago = secondsAgo(peer.lastHandshakeAt);
    const std::string handshake = ago ? std::to_string(*ago) + " s ago" : "never";
    const std::string rtt = peer.rttMs ? std::to_string(*peer.rttMs) + " ms" : "-";
    std::string name = orDash(peer.fqdn, 28);
    // A peer without a name is shown by the start of its public key, which with the dots fits the
    // name column.
    if (name == "-") name = clean(peer.publicKey, 12) + "...";
    // The temporary strings behind these c_str() pointers live until the call ends, so they may be
    // passed directly but not stored first.
    std::snprintf(row, sizeof row, format, name.c_str(), orDash(peer.ip, 15).c_str(),
                  statusWord(peer).c_str(), pathWord(peer).c_str(),
                  orDash(peer.remoteEndpoint, 22).c_str(), handshake.c_str(),
                  bytesText(peer.rxBytes).c_str(), bytesText(peer.txBytes).c_str(), rtt.c_str());
    out += row;
  }
  return out.substr(0, out.size() - 1);
}

Json statusJson(const StatusView& view, const StartContext& context) {
  // "ok" stays true even for a failed tunnel; the failure shows in "error". The state here is the
  // log label, not the sentence the text view prints.
  Json out{
      {"ok", true}, {"configured", view.configured}, {"state", clean(view.state.logLabel(), 300)}};
  if (!view.configured) return out;
  if (isFailure(view.state)) out["error"] = stateSentence(view.state, context);
  // Comes after the failure test so that the sign-in sentence overwrites any "error" set there.
  if (view.signIn) {
    out["needs"] = view.signIn->first;
    out["error"] = view.signIn->second;
  }
  out["managementUrl"] = clean(view.managementUrl, 300);
  if (view.peers && view.peers->currentDevice) {
    out["address"] = clean(view.peers->currentDevice->ip, 64);
    if (view.peers->currentDevice->fqdn) out["fqdn"] = clean(*view.peers->currentDevice->fqdn, 300);
  }
  if (view.connections) {
    const auto& c = *view.connections;
    out["management"] = Json{{"state", stateText(c, c.mgmtState)},
                             {"lastUpdateSecondsAgo", optionalNumber(secondsAgoMs(c.mgmtLastSyncEpochMs))},
                             {"reconnects", c.mgmtReconnects ? Json(*c.mgmtReconnects) : Json(nullptr)}};
    out["rendezvous"] = Json{{"state", stateText(c, c.signalState)},
                             {"streamAgeSeconds", optionalNumber(wholeSeconds(c.streamAgeMs))}};
  }
  // Without a peer list the "peers" key is absent, while a list with no entries gives an empty
  // array. The text view keeps the same difference: no table, or "(no peers)".
  if (!view.peers) return out;
  Json peers = Json::array();
  for (const auto& peer : view.peers->peers) {
    const auto ago = secondsAgo(peer.lastHandshakeAt);
    // Each row carries the same keys, with null for what is not known, but an unknown path is a
    // dash as in the text. With no columns to fit, names may run to 300 here instead of 28.
    Json row{
        {"name", peer.fqdn ? Json(clean(*peer.fqdn, 300)) : Json(nullptr)},
        {"publicKey", clean(peer.publicKey, 64)},
        {"address", peer.ip ? Json(clean(*peer.ip, 64)) : Json(nullptr)},
        {"status", statusWord(peer)},
        {"path", pathWord(peer)},
        {"remote", peer.remoteEndpoint ? Json(clean(*peer.remoteEndpoint, 64)) : Json(nullptr)},
        {"lastHandshakeSecondsAgo", ago ? Json(*ago) : Json(nullptr)},
        {"rxBytes", peer.rxBytes ? Json(*peer.rxBytes) : Json(nullptr)},
        {"txBytes", peer.txBytes ? Json(*peer.txBytes) : Json(nullptr)},
        {"rttMs", peer.rttMs ? Json(*peer.rttMs) : Json(nullptr)}};
    peers.push_back(std::move(row));
  }
  out["peers"] = std::move(peers);
  return out;
}

}  // namespace orvane::cmd
