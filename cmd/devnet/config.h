// The local service kit's configuration: one organisation with its devices, setup keys, groups
// and policies, routes, a DNS zone, and the TURN and relay settings. Read from a JSON file that
// holds the kit's secrets, so the file must be the caller's own and closed to everyone else.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "lib/secret/secret.h"

namespace orvane::devnet {

// How a device's uplink lets it reach the other devices.
enum class PathKind {
  direct,  // UDP between the devices' NATs (ICE over host and server-reflexive candidates)
  turn,    // its NAT drops UDP to the other devices: only TURN through coturn gets through
  relay,   // forced through the relay server
};
std::string_view to_string(PathKind kind);

struct SetupKey {
  std::string name;
  secret::String key;
  std::vector<std::string> groups;  // given to devices enrolled with it
  bool revoked = false;
};

struct Device {
  std::string name;       // also its DNS label
  std::string setup_key;  // the name of the setup key it enrols with
  std::string address;    // overlay address, no prefix length
  std::vector<std::string> groups;
  PathKind path = PathKind::direct;
  // When set, the device signs in by SSO as this account of the identity provider instead of
  // enrolling with its setup key (the kit still enrols it with that key once the sign-in holds).
  std::string user;
  // The organisation the device belongs to (its id, as accounts choose it when they sign in). A
  // device sees only peers of its own organisation.
  std::string organisation;
};

// The id of the organisation named by `organisation`; further ones are listed in
// `other_organisations`.
inline constexpr std::string_view kFirstOrganisationId = "org-1";

// A further organisation the kit serves: an account with devices in several sees them all.
struct OtherOrganisation {
  std::string id;    // a label, chosen by accounts when they sign in
  std::string name;  // shown to them
};

// The sign-in flows the management service offers devices.
enum class SsoFlow { pkce, device };

// The kit's OpenID Connect identity provider: a public client (PKCE, no secret) and the accounts
// it signs in.
struct IdentityProvider {
  std::string client_id;
  std::vector<SsoFlow> flows;        // offered, in the order given
  std::uint16_t redirect_port = 53180;  // the client's loopback redirect, in each device's namespace
  std::vector<std::string> users;    // account ids (the tokens' subject)
  // Accounts the organisation demands a second factor of, with their authenticator secrets
  // (base32).
  std::vector<std::pair<std::string, secret::String>> totp;
  bool offers(SsoFlow flow) const;
  const secret::String* totp_of(std::string_view account) const;
};

// What runs a device: the core's session runner inside the kit's own process, or the provider
// process driven through the app's command line, as a user's machine runs it.
enum class DeviceRunner { session, provider };
std::string_view to_string(DeviceRunner runner);

enum class Protocol { any, tcp, udp, icmp };
std::string_view to_string(Protocol protocol);

struct Policy {
  std::string name;
  std::vector<std::string> sources;       // groups
  std::vector<std::string> destinations;  // groups
  Protocol protocol = Protocol::any;
  std::vector<std::uint16_t> ports;  // tcp/udp only; empty: every port
  bool drop = false;  // "action": "drop" refuses what it names, whatever else allows it
};

// The route that makes its router an exit node: the devices it goes to send everything else
// through it.
inline constexpr std::string_view kExitPrefix = "0.0.0.0/0";

struct Route {
  std::string prefix;  // "a.b.c.d/len", or kExitPrefix
  std::string router;  // device name
  std::vector<std::string> groups;  // who receives it
  bool exit_node() const { return prefix == kExitPrefix; }
};

struct DnsRecord {
  std::string name;   // a label inside the zone, or "@"
  std::string type;   // "A" or "AAAA"
  std::string value;  // the address
  std::uint32_t ttl = 300;
};

struct Config {
  std::string organisation;
  std::vector<OtherOrganisation> other_organisations;
  std::string overlay;      // "100.64.0.0/16"
  std::string listen;       // the services' address, an IPv4 literal
  std::string dns_zone;     // e.g. "example.internal"
  DeviceRunner device_runner = DeviceRunner::session;
  std::vector<std::string> groups;
  std::vector<SetupKey> setup_keys;
  std::vector<Device> devices;
  std::vector<Policy> policies;
  std::vector<Route> routes;
  std::vector<DnsRecord> records;
  std::string turn_user;
  secret::String turn_password;
  secret::String relay_token;
  std::optional<IdentityProvider> identity_provider;

  const Device* device(std::string_view name) const;
  // The display name of the organisation with this id, or null when there is none.
  const std::string* organisation_name(std::string_view id) const;
  const SetupKey* setup_key(std::string_view name) const;
  // The setup key whose content is `key`, compared in constant time, or null.
  const SetupKey* setup_key_by_content(std::string_view key) const;
  // The overlay's prefix length.
  int overlay_prefix_length() const;
  // Whether a policy lets traffic flow between the two devices, in either direction.
  bool connected(const Device& a, const Device& b) const;
  // Every secret in the file, for the scan of logs after a run.
  std::vector<std::string> secrets() const;
};

inline constexpr std::size_t kMaxConfigBytes = 64 * 1024;

// Parses and checks a configuration; the error names the field and what is wrong with it, never
// a secret's value.
tl::expected<Config, std::string> parse_config(std::string_view json);
// The same configuration text with every secret (setup keys, TURN password, relay token)
// replaced by a fresh random value, so that no run uses the sample's well-known ones.
tl::expected<std::string, std::string> with_fresh_secrets(std::string_view json);

// Reads the file (a regular file of the caller's own, mode 0600 or tighter, at most
// kMaxConfigBytes) and parses it.
tl::expected<Config, std::string> load_config(const std::filesystem::path& path);

}  // namespace orvane::devnet
