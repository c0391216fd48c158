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

struct Route {
  std::string prefix;  // "a.b.c.d/len"
  std::string router;  // device name
  std::vector<std::string> groups;  // who receives it
};

struct DnsRecord {
  std::string name;   // a label inside the zone, or "@"
  std::string type;   // "A" or "AAAA"
  std::string value;  // the address
  std::uint32_t ttl = 300;
};

struct Config {
  std::string organisation;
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

  const Device* device(std::string_view name) const;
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
