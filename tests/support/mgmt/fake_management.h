// A fake management control service for tests: a gRPC C++ server on 127.0.0.1 with TLS from a
// throw-away CA, its own X25519 key, real sealing of every reply, and a small script per method.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <grpcpp/grpcpp.h>

#include "proto/control/control.pb.h"
#include "tests/support/turn/test_pki.h"

namespace mgmt_test {

namespace pb = orvane::control::v1;

// What one sealed unary call received, and how the script answers it.
struct Exchange {
  std::string method;
  std::string plaintext;  // the opened inner request
  std::multimap<std::string, std::string> metadata;
  std::string sender_key;  // the envelope's sender key (the device's public key)
  // Set by the script: the inner reply (sealed by the server), a whole envelope to send, or the
  // reply's exact wire bytes (see `reply_bytes`), in rising order of precedence.
  std::optional<std::string> reply_plaintext;
  std::optional<pb::SealedEnvelope> raw_reply;
  // Sent as they stand, whatever tags and wire types they use; they must be well-formed
  // protocol-buffer fields with minimal varints, else the call fails with FailedPrecondition.
  std::optional<std::string> reply_bytes;
  template <typename T>
  T request() const {
    T message;
    message.ParseFromString(plaintext);
    return message;
  }
  void reply(const google::protobuf::MessageLite& message) {
    reply_plaintext = message.SerializeAsString();
  }
};

using Handler = std::function<grpc::Status(Exchange&)>;

// One step of a scripted Subscribe stream.
struct SendUpdate {
  pb::DeviceStateUpdate update;
};
struct SendRaw {
  pb::SealedEnvelope envelope;
};
struct Finish {
  grpc::Status status;
};
struct Hang {};
// Waits until the test opens a gate (`open_gate`), or the call is cancelled.
struct WaitGate {};
using StreamStep = std::variant<SendUpdate, SendRaw, Finish, Hang, WaitGate>;

// A refusal with real details: google.rpc.Status holding an ErrorInfo of `domain` and, when
// given, a RetryInfo.
grpc::Status refusal(grpc::StatusCode code, std::string message, std::string reason,
                     std::string domain, std::optional<std::chrono::seconds> retry = std::nullopt);

// Where the server listens and the names its certificate carries; the default is loopback.
struct ServerOptions {
  std::string address = "127.0.0.1";
  int port = 0;  // 0: any free port
  std::vector<std::string> dns_names{"localhost"};
  std::vector<std::string> ip_names{"127.0.0.1"};
  // Serve with this certificate instead of a fresh one (a restarted service keeps its CA).
  std::optional<testing_turn::TestPki> pki;
};

// A live Subscribe stream: runs for the stream's whole life on the server's thread. `send` seals
// and writes one update and answers false once the stream is gone; `cancelled` says the client
// left. Its status ends the stream.
using SubscribeFeed = std::function<grpc::Status(
    const Exchange& request, const std::function<bool(const pb::DeviceStateUpdate&)>& send,
    const std::function<bool()>& cancelled)>;

class FakeManagement {
 public:
  FakeManagement();
  explicit FakeManagement(const ServerOptions& options);
  ~FakeManagement();
  FakeManagement(const FakeManagement&) = delete;
  FakeManagement& operator=(const FakeManagement&) = delete;

  int port() const { return port_; }
  std::string endpoint() const { return "https://localhost:" + std::to_string(port_); }
  const std::string& ca_pem() const { return ca_pem_; }
  // The server's public key as standard base64; the script may replace what GetPublicKey sends.
  std::string public_key_text() const;
  void set_public_key_text(std::optional<std::string> text);
  // GetPublicKey answers with these exact wire bytes instead (same rules as `reply_bytes`).
  void set_public_key_reply_bytes(std::optional<std::string> bytes);
  // Seals `plaintext` from the server for `client_key_b64` as nonce || tag || ciphertext.
  std::string seal_for(const std::string& client_key_b64, const std::string& plaintext) const;

  void on(const std::string& method, Handler handler);
  // Every Subscribe after a refusal runs the feed, in place of the scripts.
  void set_subscribe_feed(SubscribeFeed feed);
  // Each Subscribe takes the next script; without one it hangs until cancelled.
  void add_subscribe(std::vector<StreamStep> steps);
  // Refuses the next Subscribes before any item.
  void refuse_subscribe(grpc::Status status, int times = 1);
  // GetPublicKey waits until released (or the call is cancelled).
  void hang_public_key(bool hang);
  // Lets one waiting (or the next) `WaitGate` step of a Subscribe script pass.
  void open_gate();

  int calls(const std::string& method) const;
  std::vector<Exchange> exchanges(const std::string& method) const;
  // Waits (real time, bounded) until `method` was called `count` times.
  bool wait_calls(const std::string& method, int count,
                  std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
  std::unique_ptr<grpc::Server> server_;
  int port_ = 0;
  std::string ca_pem_;
};

}  // namespace mgmt_test
