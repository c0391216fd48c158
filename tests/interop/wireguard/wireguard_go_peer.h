// A wireguard-go peer on its own interface inside a test namespace, configured with `wg`.
// The daemon runs in the foreground as a child owned by this object.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "lib/wireguard/aead.h"
#include "lib/wireguard/keys.h"
#include "tests/support/netns.h"
#include "tests/support/temp_dir.h"

namespace wg_interop {

struct WireGuardGoConfig {
  wg::KeyPair keys;
  std::string address_cidr;  // on the wireguard interface
  std::uint16_t listen_port = 0;
  wg::PublicKey peer_public{};
  std::string peer_allowed_ips;
  std::optional<std::string> peer_endpoint;  // "ip:port"
  std::optional<wg::Key> preshared;
  std::optional<int> persistent_keepalive;
  int mtu = 1420;
};

class WireGuardGoPeer {
 public:
  WireGuardGoPeer(const support::netns::Namespace& ns, const WireGuardGoConfig& config);
  ~WireGuardGoPeer();
  WireGuardGoPeer(const WireGuardGoPeer&) = delete;
  WireGuardGoPeer& operator=(const WireGuardGoPeer&) = delete;

  const std::string& ifname() const { return ifname_; }
  // Seconds since the epoch of the latest handshake with the peer; 0 for none.
  std::uint64_t latest_handshake() const;
  // (received bytes, sent bytes) with the peer.
  std::pair<std::uint64_t, std::uint64_t> transfer() const;
  std::string daemon_output() const { return daemon_ ? daemon_->output() : std::string(); }

 private:
  std::string show(const std::string& what) const;

  const support::netns::Namespace& ns_;
  std::string ifname_;
  std::filesystem::path socket_;
  support::TempDir dir_;
  std::optional<support::Child> daemon_;
};

std::string base64_key(std::span<const std::uint8_t> key);

}  // namespace wg_interop
