/*
 * Renders the peer negotiation records and the driver's events and commands as log text. The forms
 * nest: an event or command picks its case through visit, then hands any record it carries to that
 * record's own log_form, which decides what is hidden. Sensitive fields are either marked as
 * redacted or reduced to a presence flag, so a wrapper that delegates adds no exposure. A field
 * added to a record stays out of the logs until a line for it is added here.
 */
#include "core/virarov/model/events/peer_records.h"

#include <sstream>

namespace orvane::virarov::model::event {
namespace {

// Goes through the stream operator of TurnUrlId, so the log shows the id in the same form as any
// other stream output of it.
std::string url_id_form(TurnUrlId id) {
  std::ostringstream out;
  out << id;
  return out.str();
}

// Expects inner to be a finished log form and adds no quoting or redaction of its own; a raw
// candidate or address must not be passed here.
std::string record_tuple(std::string_view name, const std::string& inner) {
  return std::string(name) + "(" + inner + ")";
}

}  // namespace

// The parameter is unnamed because nothing is read from it: the output is the same for empty and
// filled credentials.
std::string log_form(const IceCredentials&) {
  return LogForm("IceCredentials").redacted("ufrag").redacted("pwd").finish();
}

std::string log_form(const OfferAnswer& v) {
  // Optional fields are logged by presence, not by value. A wg_listen_port of 0 still counts as
  // configured, because has_value() looks at the optional and not at the number.
  return LogForm("OfferAnswer")
      .raw("ice", log_form(v.ice))
      .flag("wg_listen_port_configured", v.wg_listen_port.has_value())
      .flag("version_present", v.version.has_value())
      .flag("relay_srv_address_present", v.relay_srv_address.has_value())
      .flag("rosenpass_pub_key_present", v.rosenpass_pub_key.has_value())
      .flag("rosenpass_addr_present", v.rosenpass_addr.has_value())
      .finish();
}

std::string log_form(ConnPriority value) {
  switch (value) {
    case ConnPriority::None:
      return "None";
    case ConnPriority::Relay:
      return "Relay";
    case ConnPriority::IceTurn:
      return "IceTurn";
    case ConnPriority::IceP2p:
      return "IceP2p";
  }
  // Reached only by a value outside the four enumerators, such as one made by a cast; it then logs
  // as "None".
  return "None";
}

std::string log_form(const TurnLocal& v) {
  // Here relayed is a socket address and is hidden, unlike the bool of the same name in
  // IceReadyInfo, which is printed as a flag.
  return LogForm("TurnLocal")
      .raw("url_id", url_id_form(v.url_id))
      .number("generation", v.generation)
      .redacted("relayed")
      .finish();
}

std::string log_form(const IceReadyInfo& v) {
  // The lambda around log_form is needed because the name is overloaded and cannot be deduced as a
  // callable argument by itself.
  return LogForm("IceReadyInfo")
      .raw("priority", log_form(v.priority))
      .redacted("endpoint")
      .flag("relayed", v.relayed)
      .flag("rosenpass_pub_key_present", v.rosenpass_pub_key.has_value())
      .flag("rosenpass_addr_present", v.rosenpass_addr.has_value())
      .number("ice_session", v.ice_session)
      .raw("local_turn",
           optional_form(v.local_turn, [](const TurnLocal& t) { return log_form(t); }))
      .finish();
}

std::string log_form(const RelayReadyInfo& v) {
  return LogForm("RelayReadyInfo")
      .redacted("server_address")
      .flag("rosenpass_pub_key_present", v.rosenpass_pub_key.has_value())
      .flag("rosenpass_addr_present", v.rosenpass_addr.has_value())
      .finish();
}

std::string log_form(const PathKind& value) {
  return value.visit(Overloaded{
      [](const path_kind::Ice&) { return std::string("Ice"); },
      [](const path_kind::Relay&) { return std::string("Relay"); },
      [](const path_kind::Turn& t) {
        // The id and generation are enough to match this path with a TurnLocal entry in the log,
        // whose address is hidden.
        return LogForm("Turn")
            .raw("url_id", url_id_form(t.url_id))
            .number("generation", t.generation)
            .finish();
      },
  });
}

std::string log_form(const PeerDriverEvent& value) {
  using namespace driver_event;
  return value.visit(Overloaded{
      [](const IceReady& e) { return record_tuple("IceReady", log_form(e.info)); },
      [](const IceLost&) { return std::string("IceLost"); },
      [](const RelayReady& e) { return record_tuple("RelayReady", log_form(e.info)); },
      [](const RelayLost&) { return std::string("RelayLost"); },
      [](const WgHandshakeStale&) { return std::string("WgHandshakeStale"); },
      [](const GuardTick&) { return std::string("GuardTick"); },
      [](const RemoteOffer& e) { return record_tuple("RemoteOffer", log_form(e.offer)); },
      [](const RemoteAnswer& e) { return record_tuple("RemoteAnswer", log_form(e.answer)); },
      [](const RemoteCandidate&) {
        // The candidate is a bare string with no log_form of its own to hide it, so the redaction
        // happens here instead of through record_tuple.
        return LogForm("RemoteCandidate").redacted("candidate").finish();
      },
      [](const LocalRelayMoved&) {
        return LogForm("LocalRelayMoved").redacted("address").finish();
      },
  });
}

std::string log_form(const PeerDriverCommand& value) {
  using namespace driver_command;
  return value.visit(Overloaded{
      [](const SetWgEndpoint& c) {
        // The preshared key shows only as present or absent, and the endpoint is hidden, so the
        // path is the one payload value that can be read in the log.
        return LogForm("SetWgEndpoint")
            .raw("path", log_form(c.path))
            .redacted("endpoint")
            .flag("psk_present", c.preshared_key.has_value())
            .finish();
      },
      [](const PauseRelayInbound&) { return std::string("PauseRelayInbound"); },
      [](const ResumeRelay&) { return std::string("ResumeRelay"); },
      [](const SendOffer& c) { return record_tuple("SendOffer", log_form(c.offer)); },
      [](const SendAnswer& c) { return record_tuple("SendAnswer", log_form(c.answer)); },
      [](const SendCandidate&) { return LogForm("SendCandidate").redacted("candidate").finish(); },
      [](const CloseAgent&) { return std::string("CloseAgent"); },
      [](const OpenRelay&) { return LogForm("OpenRelay").redacted("server_address").finish(); },
      [](const CloseRelay&) { return std::string("CloseRelay"); },
  });
}

}  // namespace orvane::virarov::model::event
