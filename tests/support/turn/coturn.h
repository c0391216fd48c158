// A coturn server (STUN and TURN over UDP, TCP, TLS and DTLS) on loopback for one test: its own
// configuration, certificate and ports in a temporary folder, stopped and removed when the object
// goes.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "tests/support/turn/test_pki.h"

namespace testing_turn {

struct CoturnOptions {
  std::string user = "alice";
  std::string password = "correct horse";
  int user_quota = 0;  // 0: no quota
  // Where it listens and relays; another address serves peers in other network namespaces.
  std::string listening_ip = "127.0.0.1";
};

class Coturn {
 public:
  inline static const std::string kRealm = "orvane.test";

  // Nothing when turnserver is not installed or does not come up.
  static std::unique_ptr<Coturn> start(const CoturnOptions& options, const TestPki& pki);
  ~Coturn();

  std::uint16_t port() const { return port_; }          // UDP and TCP
  std::uint16_t tls_port() const { return tls_port_; }  // TLS and DTLS
  // Ends the server at once, as a crash would.
  void kill();
  // Kills the server and starts a fresh one on the same ports: every allocation is forgotten,
  // as after a crash and restart. False when it does not come back.
  bool restart();

 private:
  Coturn() = default;
  bool launch();
  std::string listening_ip_;
  std::filesystem::path dir_;
  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
  std::uint16_t tls_port_ = 0;
};

}  // namespace testing_turn
