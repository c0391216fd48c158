// Per-peer negotiation records: offers and answers, ICE and relay readiness, the events and
// commands of a peer's connection driver, and the path that carries a peer's WireGuard traffic.
// Credentials, endpoints and keys never appear in a log form.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/virarov/model/events/one_of.h"
#include "core/virarov/model/platform/log_form.h"
#include "core/virarov/model/turn_uri/turn_uri.h"
#include "lib/secret/secret.h"
#include "lib/stun/address.h"

namespace orvane::virarov::model::event {

using Bytes = std::vector<std::uint8_t>;

// Equality covers both fields, so a change of the password alone makes two credentials, and any
// offer holding them, unequal.
struct IceCredentials {
  std::string ufrag;
  secret::String pwd;
  friend bool operator==(const IceCredentials&, const IceCredentials&) = default;
};
std::string log_form(const IceCredentials& value);

// One record serves both offers and answers, in both directions; the wrapping event or command
// type tells which it is. An empty optional means the field was not given, which differs from an
// empty string or a zero port.
struct OfferAnswer {
  IceCredentials ice;
  std::optional<std::uint16_t> wg_listen_port;
  std::optional<std::string> version;
  std::optional<std::string> relay_srv_address;
  // An engaged but empty vector still counts as present in the log forms, so use nullopt for a
  // missing key.
  std::optional<Bytes> rosenpass_pub_key;
  std::optional<std::string> rosenpass_addr;
  friend bool operator==(const OfferAnswer&, const OfferAnswer&) = default;
};
std::string log_form(const OfferAnswer& value);

// The built-in comparison operators follow the declaration order, so None ranks lowest and IceP2p
// highest (0 to 3). Inserting or moving an enumerator changes both the numbers and the ranking.
enum class ConnPriority : std::uint8_t { None, Relay, IceTurn, IceP2p };
std::string log_form(ConnPriority value);

// Pairs a relayed address with the url_id and generation that path_kind::Turn also holds, so a
// path can be matched to this record without comparing addresses.
struct TurnLocal {
  stun::SocketAddress relayed;
  TurnUrlId url_id;
  std::uint64_t generation = 0;
  friend bool operator==(const TurnLocal&, const TurnLocal&) = default;
};
std::string log_form(const TurnLocal& value);

// Nothing in the type ties priority, relayed and local_turn to each other; whoever fills the
// record must keep them consistent. A default record has priority None, relayed false and no
// local_turn.
struct IceReadyInfo {
  ConnPriority priority = ConnPriority::None;
  stun::SocketAddress endpoint;
  bool relayed = false;
  std::optional<Bytes> rosenpass_pub_key;
  std::optional<std::string> rosenpass_addr;
  std::uint64_t ice_session = 0;
  std::optional<TurnLocal> local_turn;
  friend bool operator==(const IceReadyInfo&, const IceReadyInfo&) = default;
};
std::string log_form(const IceReadyInfo& value);

// The Rosenpass fields repeat those of IceReadyInfo, so a consumer can read them from whichever
// readiness record it receives.
struct RelayReadyInfo {
  std::string server_address;
  std::optional<Bytes> rosenpass_pub_key;
  std::optional<std::string> rosenpass_addr;
  friend bool operator==(const RelayReadyInfo&, const RelayReadyInfo&) = default;
};
std::string log_form(const RelayReadyInfo& value);

namespace path_kind {
struct Ice {
  friend bool operator==(const Ice&, const Ice&) = default;
};
struct Relay {
  friend bool operator==(const Relay&, const Relay&) = default;
};
// Two Turn paths are equal only if both fields match: the same url_id with generation 1 and then 2
// counts as a different path.
struct Turn {
  TurnUrlId url_id;
  std::uint64_t generation = 0;
  friend bool operator==(const Turn&, const Turn&) = default;
};
}  // namespace path_kind

// A default-constructed PathKind holds Ice, because std::variant starts with its first
// alternative. Reordering the cases would change that default, and with it the default path of
// SetWgEndpoint.
struct PathKind : OneOf<path_kind::Ice, path_kind::Relay, path_kind::Turn> {
  using OneOf::OneOf;
};
std::string log_form(const PathKind& value);

namespace driver_event {
struct IceReady {
  IceReadyInfo info;
  friend bool operator==(const IceReady&, const IceReady&) = default;
};
// Carries no ice_session, so the event alone does not say which IceReadyInfo it ends.
struct IceLost {
  friend bool operator==(const IceLost&, const IceLost&) = default;
};
struct RelayReady {
  RelayReadyInfo info;
  friend bool operator==(const RelayReady&, const RelayReady&) = default;
};
struct RelayLost {
  friend bool operator==(const RelayLost&, const RelayLost&) = default;
};
struct WgHandshakeStale {
  friend bool operator==(const WgHandshakeStale&, const WgHandshakeStale&) = default;
};
struct GuardTick {
  friend bool operator==(const GuardTick&, const GuardTick&) = default;
};
// Holds the same payload type as RemoteAnswer; the separate struct lets visit tell the two apart
// by type.
struct RemoteOffer {
  OfferAnswer offer;
  friend bool operator==(const RemoteOffer&, const RemoteOffer&) = default;
};
struct RemoteAnswer {
  OfferAnswer answer;
  friend bool operator==(const RemoteAnswer&, const RemoteAnswer&) = default;
};
// The text is kept as a plain string, and the log form of the event hides it.
struct RemoteCandidate {
  std::string candidate;
  friend bool operator==(const RemoteCandidate&, const RemoteCandidate&) = default;
};
// The home relay came back under another instance address: offers name it from now on.
struct LocalRelayMoved {
  std::string address;
  friend bool operator==(const LocalRelayMoved&, const LocalRelayMoved&) = default;
};
}  // namespace driver_event

// Input of one peer's connection driver.
struct PeerDriverEvent
    : OneOf<driver_event::IceReady, driver_event::IceLost, driver_event::RelayReady,
            driver_event::RelayLost, driver_event::WgHandshakeStale, driver_event::GuardTick,
            driver_event::RemoteOffer, driver_event::RemoteAnswer, driver_event::RemoteCandidate,
            driver_event::LocalRelayMoved> {
  using OneOf::OneOf;
};
std::string log_form(const PeerDriverEvent& value);

namespace driver_command {
// Path and endpoint are independent fields, so the sender of the command must set both to describe
// the same route.
struct SetWgEndpoint {
  PathKind path;
  stun::SocketAddress endpoint;
  // WireGuard preshared keys are 32 bytes long, and the array type fixes that size. The optional
  // keeps "no key supplied" apart from every key value.
  std::optional<secret::Array<32>> preshared_key;
  friend bool operator==(const SetWgEndpoint&, const SetWgEndpoint&) = default;
};
struct PauseRelayInbound {
  friend bool operator==(const PauseRelayInbound&, const PauseRelayInbound&) = default;
};
struct ResumeRelay {
  friend bool operator==(const ResumeRelay&, const ResumeRelay&) = default;
};
struct SendOffer {
  OfferAnswer offer;
  friend bool operator==(const SendOffer&, const SendOffer&) = default;
};
struct SendAnswer {
  OfferAnswer answer;
  friend bool operator==(const SendAnswer&, const SendAnswer&) = default;
};
// The outgoing counterpart of RemoteCandidate, with the same plain text payload, which is also
// hidden in the log.
struct SendCandidate {
  std::string candidate;
  friend bool operator==(const SendCandidate&, const SendCandidate&) = default;
};
struct CloseAgent {
  friend bool operator==(const CloseAgent&, const CloseAgent&) = default;
};
// The address travels with the command, while CloseRelay and ResumeRelay name no relay, so their
// receiver must know which one is meant.
struct OpenRelay {
  std::string server_address;
  friend bool operator==(const OpenRelay&, const OpenRelay&) = default;
};
struct CloseRelay {
  friend bool operator==(const CloseRelay&, const CloseRelay&) = default;
};
}  // namespace driver_command

// Output of one peer's connection driver.
struct PeerDriverCommand
    : OneOf<driver_command::SetWgEndpoint, driver_command::PauseRelayInbound,
            driver_command::ResumeRelay, driver_command::SendOffer, driver_command::SendAnswer,
            driver_command::SendCandidate, driver_command::CloseAgent, driver_command::OpenRelay,
            driver_command::CloseRelay> {
  using OneOf::OneOf;
};
std::string log_form(const PeerDriverCommand& value);

}  // namespace orvane::virarov::model::event
