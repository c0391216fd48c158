/*
 * Starts a wireguard-go daemon in a network namespace, waits for its control socket, then
 * configures the interface by running `wg` and `ip` in that namespace. Later queries run `wg show`
 * again and parse its text, so their numbers are fresh on each call. The interface name ties the
 * steps together: the daemon, its socket path and every command use it.
 */
#include "tests/interop/wireguard/wireguard_go_peer.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

#include "lib/secret/encoding.h"

namespace wg_interop {

std::string base64_key(std::span<const std::uint8_t> key) {
  return secret::base64_encode(key);
}

namespace {

void write_secret_file(const std::filesystem::path& path, const std::string& text) {
  std::ofstream out(path);
  ::chmod(path.c_str(), 0600);
  out << text << "\n";
}

}  // namespace

WireGuardGoPeer::WireGuardGoPeer(const support::netns::Namespace& ns,
                                 const WireGuardGoConfig& config)
    : ns_(ns),
      ifname_(support::netns::unique_ifname("wggo")),
      socket_("/var/run/wireguard/" + ifname_ + ".sock"),
      dir_("orvane-wg-go") {
  daemon_.emplace(ns.spawn({"wireguard-go", "-f", ifname_}));
  // Generous: a loaded machine may take long to start the daemon.
  bool up = false;
  // Up to 3000 waits of 10 ms, about 30 s of sleeping. A daemon that has already exited ends the
  // loop early, and its output goes into the exception.
  for (int i = 0; i < 3000 && !up; ++i) {
    up = std::filesystem::exists(socket_);
    if (!up && !daemon_->running()) break;
    if (!up) usleep(10000);
  }
  if (!up) throw std::runtime_error("wireguard-go did not come up: " + daemon_->output());

  // Keys go through 0600 files, never the command line.
  const auto key_file = dir_ / "private.key";
  write_secret_file(key_file, base64_key(config.keys.private_key.span()));
  std::vector<std::string> argv = {"wg",
                                   "set",
                                   ifname_,
                                   "private-key",
                                   key_file.string(),
                                   "listen-port",
                                   std::to_string(config.listen_port),
                                   "peer",
                                   base64_key(config.peer_public),
                                   "allowed-ips",
                                   config.peer_allowed_ips};
  // `wg set` applies options to the peer named last, so the endpoint, pre-shared key and keepalive
  // must follow the "peer" argument.
  if (config.peer_endpoint) {
    argv.push_back("endpoint");
    argv.push_back(*config.peer_endpoint);
  }
  if (config.preshared) {
    const auto psk_file = dir_ / "psk.key";
    write_secret_file(psk_file, base64_key(config.preshared->span()));
    argv.push_back("preshared-key");
    argv.push_back(psk_file.string());
  }
  if (config.persistent_keepalive) {
    argv.push_back("persistent-keepalive");
    argv.push_back(std::to_string(*config.persistent_keepalive));
  }
  ns.must_run(argv);
  ns.must_run({"ip", "addr", "add", config.address_cidr, "dev", ifname_});
  ns.must_run({"ip", "link", "set", ifname_, "mtu", std::to_string(config.mtu), "up"});
}

// The daemon is stopped before its socket is removed. The error_code overload keeps a socket that
// is already gone from throwing out of the destructor.
WireGuardGoPeer::~WireGuardGoPeer() {
  if (daemon_) daemon_->stop(SIGTERM, std::chrono::seconds(3));
  std::error_code ignored;
  std::filesystem::remove(socket_, ignored);
}

std::string WireGuardGoPeer::show(const std::string& what) const {
  return ns_.must_run({"wg", "show", ifname_, what});
}

// Reads only the first line, a key and a timestamp, which suffices for the single peer configured
// here. Empty output leaves 0.
std::uint64_t WireGuardGoPeer::latest_handshake() const {
  std::istringstream in(show("latest-handshakes"));
  std::string key;
  std::uint64_t at = 0;
  in >> key >> at;
  return at;
}

std::pair<std::uint64_t, std::uint64_t> WireGuardGoPeer::transfer() const {
  std::istringstream in(show("transfer"));
  std::string key;
  std::uint64_t rx = 0, tx = 0;
  in >> key >> rx >> tx;
  return {rx, tx};
}

}  // namespace wg_interop
