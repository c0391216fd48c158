// A fake rendezvous service for tests: a gRPC C++ server on 127.0.0.1 with TLS from a throw-away
// CA. Open registers the stream under its "x-orvane-peer-id"; Deliver routes each envelope to
// the stream of its recipient. Switches bend the protocol (registration header, hangs, early
// ends, failures), raw envelopes can be pushed, and every call is recorded.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <grpcpp/grpcpp.h>

#include "proto/rendezvous/rendezvous.pb.h"
#include "tests/support/turn/test_pki.h"

namespace rendezvous_test {

namespace pb = orvane::rendezvous::v1;

struct OpenCall {
  std::multimap<std::string, std::string> metadata;
  std::string peer_id;
};

struct DeliverCall {
  std::multimap<std::string, std::string> metadata;
  pb::SealedEnvelope envelope;
  std::string bytes;  // the request as received
};

// How Open answers with its response headers.
enum class Registration { Present, EmptyValue, Missing };

// How Deliver answers.
struct DeliverReply {
  enum class Kind { Empty, Full, Hang, Fail };
  Kind kind = Kind::Empty;
  grpc::Status status;  // for Fail

  static DeliverReply empty() { return {}; }
  static DeliverReply full() { return {Kind::Full, {}}; }
  static DeliverReply hang() { return {Kind::Hang, {}}; }
  static DeliverReply fail(grpc::Status status) { return {Kind::Fail, std::move(status)}; }
};

// Where the server listens and the names its certificate carries; the default is loopback.
struct ServerOptions {
  std::string address = "127.0.0.1";
  int port = 0;  // 0: any free port
  std::vector<std::string> dns_names{"localhost"};
  std::vector<std::string> ip_names{"127.0.0.1"};
  // Serve with this certificate instead of a fresh one (a restarted service keeps its CA).
  std::optional<testing_turn::TestPki> pki;
};

class FakeRendezvous {
 public:
  FakeRendezvous();
  explicit FakeRendezvous(const ServerOptions& options);
  ~FakeRendezvous();
  FakeRendezvous(const FakeRendezvous&) = delete;
  FakeRendezvous& operator=(const FakeRendezvous&) = delete;

  int port() const { return port_; }
  std::string endpoint() const { return "https://localhost:" + std::to_string(port_); }
  const std::string& ca_pem() const { return ca_pem_; }

  // ---- Open switches ----
  void set_registration(Registration registration);
  // Open waits, before any header, until released or cancelled.
  void hang_open(bool hang);
  // Each Open ends with `status` after sending `envelopes` envelopes; none: stays open.
  void end_open_after(std::optional<int> envelopes, grpc::Status status = grpc::Status::OK);
  // Every open stream (only `peer_id`'s when given) ends with `status` once what it holds is sent.
  void end_open_streams(grpc::Status status, std::optional<std::string> peer_id = std::nullopt);
  // The next Opens fail with `status` before any header.
  void refuse_open(grpc::Status status, int times = 1);

  // ---- Deliver switch ----
  void set_deliver_reply(DeliverReply reply);

  // Pushes an envelope, or exact wire bytes (well-formed fields with minimal varints; any tags
  // and wire types), onto the open stream of `peer_id`. False when that peer has none.
  bool inject(const std::string& peer_id, const pb::SealedEnvelope& envelope);
  bool inject_bytes(const std::string& peer_id, std::string bytes);

  int calls(const std::string& method) const;
  std::vector<OpenCall> opens() const;
  std::vector<DeliverCall> delivers() const;
  // Waits (real time, bounded) until `method` was called `count` times.
  bool wait_calls(const std::string& method, int count,
                  std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
  // Waits until `peer_id` has an open stream registered.
  bool wait_registered(const std::string& peer_id,
                       std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

  // Opens a box sealed for the holder of `secret` with libsodium directly: nonce (24) || tag (16)
  // || ciphertext, sender key from the envelope.
  static std::optional<std::string> open_box(const pb::SealedEnvelope& envelope,
                                             std::span<const std::uint8_t, 32> secret);
  // Seals `plaintext` from `secret` for `recipient_b64`, the same way.
  static std::string seal_box(const std::string& plaintext, const std::string& recipient_b64,
                              std::span<const std::uint8_t, 32> secret);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
  std::unique_ptr<grpc::Server> server_;
  int port_ = 0;
  std::string ca_pem_;
};

}  // namespace rendezvous_test
