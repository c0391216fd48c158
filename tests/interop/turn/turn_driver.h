// Drives one TURN client engine over real sockets, as the product's allocation does: it owns
// the wire (UDP, TCP, TLS or DTLS), moves bytes between the wire and the engine, and maps the
// engine's outcomes onto the failure kinds the product reports.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lib/stun/address.h"
#include "lib/tls/tls.h"
#include "lib/turn/client.h"
#include "lib/turn/stream_framing.h"

namespace testing_turn {

enum class Wire { Udp, Tcp, Tls, Dtls };
enum class Outcome { Pending, Ready, Closed, AuthOrUnreachable, QuotaReached, Expired, TlsVerify };
const char* to_string(Wire wire);
const char* to_string(Outcome outcome);

struct Received {
  stun::SocketAddress peer;
  std::string text;
};

class TurnDriver {
 public:
  TurnDriver(Wire wire, stun::SocketAddress server, const std::string& server_name,
             const std::string& roots_pem, const std::string& user, const std::string& password);
  ~TurnDriver();

  // Moves bytes until `done` holds or `limit` of real time passed; returns `done()`.
  bool pump_until(const std::function<bool()>& done,
                  std::chrono::milliseconds limit = std::chrono::milliseconds(5000));
  // Moves the engine's clock forward, as a long wait would.
  void skip(std::chrono::seconds ahead) { skew_ += ahead; }

  turn::Client& engine() { return *engine_; }
  turn::Time now() const;
  Outcome outcome() const { return outcome_; }
  std::optional<stun::SocketAddress> relayed() const { return relayed_; }
  std::vector<Received>& received() { return received_; }
  int transmissions() const { return transmissions_; }
  // Success responses from the server handed to the engine.
  int successes() const { return successes_; }
  // The server's error code when it refused the allocation.
  std::optional<std::uint16_t> refusal_code() const { return refusal_code_; }

  // Sends through the relay; false when the engine refused.
  bool send(const stun::SocketAddress& peer, const std::string& text);
  void begin_delete();
  // One round: connect progress, timers, output, and input waited for at most `wait`.
  void step(std::chrono::milliseconds wait);

 private:
  bool link_up() const;
  void flush();
  void to_wire(const std::vector<std::uint8_t>& bytes);
  void read_wire();
  void from_stream(std::span<const std::uint8_t> bytes);
  void to_engine(std::span<const std::uint8_t> message);
  void apply_events();
  void wire_failed(bool certificate);
  void drain_dtls();

  Wire wire_;
  stun::SocketAddress server_;
  int fd_ = -1;
  bool connected_ = false;
  std::optional<tls::TlsClient> tls_;
  std::optional<tls::DtlsClient> dtls_;
  std::optional<turn::Client> engine_;
  turn::StreamFramer framer_;
  std::vector<std::uint8_t> out_;
  std::vector<std::uint8_t> scratch_;
  std::chrono::steady_clock::time_point origin_;
  turn::Time skew_{};
  Outcome outcome_ = Outcome::Pending;
  bool deleting_ = false;
  std::optional<stun::SocketAddress> relayed_;
  std::vector<Received> received_;
  int transmissions_ = 0;
  int successes_ = 0;
  std::optional<std::uint16_t> refusal_code_;
};

}  // namespace testing_turn
