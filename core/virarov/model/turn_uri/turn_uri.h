// STUN and TURN server URIs handed out by the management service: the stun, stuns, turn and
// turns schemes with a query of at most one key, "transport". Every acceptance and refusal of
// the grammar lives here so that the rest of the engine only ever sees parsed, usable servers.
#pragma once

#include <compare>
#include <cstdint>
#include <iosfwd>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

#include "lib/secret/secret.h"

namespace orvane::mgmt_client::network_map {
struct TurnConfig;
}

namespace orvane::virarov::model {

// Position of an entry in the management list, STUN entries included.
struct TurnUrlId {
  std::uint64_t value = 0;
  friend auto operator<=>(const TurnUrlId&, const TurnUrlId&) = default;
};
std::ostream& operator<<(std::ostream& os, TurnUrlId id);

enum class TurnTransport { Udp, Tcp, Tls, Dtls };
std::string_view to_string(TurnTransport transport);
std::ostream& operator<<(std::ostream& os, TurnTransport transport);

struct TurnUrl {
  TurnUrlId url_id;
  TurnTransport transport = TurnTransport::Udp;
  std::string host;  // a name or an address literal, without brackets
  std::uint16_t port = 0;
  std::string username;
  secret::String password;
};
// Prints the id and the transport only: host, port and credentials never reach a log.
std::ostream& operator<<(std::ostream& os, const TurnUrl& url);

enum class TurnUriError {
  NoHostConfig,
  ControlCharacter,
  UnknownScheme,
  InvalidHost,
  InvalidPort,
  InvalidQuery,
  UnsupportedTransport,
  StunQuery,
};
std::string_view to_string(TurnUriError error);
std::ostream& operator<<(std::ostream& os, TurnUriError error);

// What is read of one management TURN entry; the management record converts into this view.
struct TurnEntryView {
  std::string_view user;
  std::string_view password;
  std::optional<std::string_view> uri;  // absent when the entry has no host configuration
};

enum class UriScheme { Stun, Stuns, Turn, Turns };
enum class TransportProto { Udp, Tcp };

struct ParsedTurnEntry {
  std::string host;
  std::uint16_t port = 0;
  UriScheme scheme = UriScheme::Turn;
  std::optional<TransportProto> proto;  // present for turn and turns only
};

enum class SplitError { MissingPort, BadHost };

// Each key with its values, keys in order of first appearance; keys and values are raw bytes.
using QueryPairs = std::vector<std::pair<std::string, std::vector<std::string>>>;
struct QueryRefused {};

tl::expected<std::vector<TurnUrl>, TurnUriError> turn_urls(std::span<const TurnEntryView> entries);
tl::expected<ParsedTurnEntry, TurnUriError> parse_turn_entry(const TurnEntryView& entry);
// The same over the management service's TURN entries.
TurnEntryView view_of(const mgmt_client::network_map::TurnConfig& entry);
tl::expected<std::vector<TurnUrl>, TurnUriError> turn_urls(
    std::span<const mgmt_client::network_map::TurnConfig> entries);
tl::expected<std::pair<std::string_view, std::string_view>, SplitError> split_host_port(
    std::string_view text);
tl::expected<QueryPairs, QueryRefused> parse_query(std::string_view text);
tl::expected<std::string, QueryRefused> query_unescape(std::string_view text);
tl::expected<std::optional<TransportProto>, TurnUriError> parse_proto(std::string_view query);

}  // namespace orvane::virarov::model
