// The subscription session: keeps one Subscribe stream open, opens and converts every update,
// and after a failure either ends for good or reconnects after a jittered, growing delay, giving
// up when failures have lasted too long. It owns no task: the pump calls next_event in a loop.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include <tl/expected.hpp>

#include "core/mgmt_client/client_error.h"
#include "core/mgmt_client/control_service.h"
#include "core/mgmt_client/login.h"
#include "core/mgmt_client/network_map.h"
#include "lib/async/clock.h"

namespace orvane::mgmt_client::sync {

using network_map::SyncUpdate;
using proto::Task;

struct BackoffPolicy {
  double jitter = 1.0;
  double multiplier = 1.7;
  std::chrono::nanoseconds initial = std::chrono::milliseconds(800);
  std::chrono::nanoseconds max = std::chrono::seconds(10);
  std::chrono::nanoseconds give_up_after = std::chrono::seconds(7'776'000);

  // Uniform in [max(c - jitter*c, 0), c + jitter*c] at `random` in [0, 1], where
  // c = min(initial * multiplier^failures, max).
  std::chrono::nanoseconds delay_for_failure(std::uint32_t failures, double random) const;
};

class SyncError {
 public:
  enum class Kind : std::uint8_t {
    Client,
    Rpc,
    Reauthentication,
    TenantBlocked,
    StreamClosed,
    Envelope,
    Decode,
    BackoffExhausted,
    InternalState,
    Terminated,
  };

  static SyncError from(ClientError error);
  static SyncError from(rpc::Status status);
  static SyncError reauthentication(rpc::Status status) {
    return {Kind::Reauthentication, std::move(status)};
  }
  static SyncError tenant_blocked(refusal::TenantBlock block) {
    return {Kind::TenantBlocked, block};
  }
  static SyncError envelope(encryption::EnvelopeError error) { return {Kind::Envelope, error}; }
  static SyncError decode(proto::DecodeError error) { return {Kind::Decode, std::move(error)}; }
  static SyncError backoff_exhausted(std::chrono::nanoseconds elapsed) {
    return {Kind::BackoffExhausted, elapsed};
  }
  static SyncError internal_state(std::string what) {
    return {Kind::InternalState, std::move(what)};
  }
  static SyncError plain(Kind kind) { return {kind, std::monostate{}}; }

  Kind kind() const { return kind_; }
  std::string message() const;
  std::string redacted() const;
  // The status of Rpc and Reauthentication, the decode error of Decode, the wrapped
  // ClientError's own cause for Client; none for the rest.
  std::optional<ErrorCause> source() const;
  const ClientError* client_error() const { return std::get_if<ClientError>(&payload_); }
  const rpc::Status* status() const { return std::get_if<rpc::Status>(&payload_); }
  const refusal::TenantBlock* block() const { return std::get_if<refusal::TenantBlock>(&payload_); }

 private:
  using Payload = std::variant<std::monostate, ClientError, rpc::Status, refusal::TenantBlock,
                               encryption::EnvelopeError, proto::DecodeError,
                               std::chrono::nanoseconds, std::string>;
  SyncError(Kind kind, Payload payload) : kind_(kind), payload_(std::move(payload)) {}
  Kind kind_;
  Payload payload_;
};

// A PermissionDenied status: a tenant block when the details say so, else reauthentication.
SyncError permission_denied(rpc::Status status);

struct SyncEvent {
  struct Connected {
    std::uint32_t attempt;
    bool registered;
  };
  struct Update {
    SyncUpdate update;
  };
  struct StaleUpdate {
    SyncUpdate update;
  };
  struct Disconnected {
    SyncError error;
    std::uint32_t attempt;
  };
  struct BackingOff {
    std::uint32_t next_attempt;
    std::chrono::nanoseconds delay;
  };
  std::variant<Connected, Update, StaleUpdate, Disconnected, BackingOff> value;
};

struct SessionState {
  struct Connect {
    std::uint32_t attempt;
  };
  struct Streaming {
    std::uint32_t attempt;
    encryption::PublicKey server_key;
    std::unique_ptr<proto::SyncMessageStream> stream;
  };
  struct ReportBackoff {
    std::uint32_t next_attempt;
    std::chrono::nanoseconds delay;
  };
  struct Sleep {
    std::uint32_t next_attempt;
    async::SteadyTime deadline;
  };
  struct BackoffExhausted {
    std::chrono::nanoseconds elapsed;
  };
  struct Terminated {};
  std::variant<Connect, Streaming, ReportBackoff, Sleep, BackoffExhausted, Terminated> value;
  // Shows the variant and its numbers; never the key or the stream.
  std::string debug() const;
};

class SyncSession {
 public:
  // Draws one 64-bit value per retry; the default is the system's secure random source.
  using RandomSource = std::function<std::uint64_t()>;

  SyncSession(login::Client client, login::LoginParameters parameters, RandomSource random = {});

  Task<tl::expected<SyncEvent, SyncError>> next_event();

  std::optional<std::uint64_t> last_map_serial() const { return last_map_serial_; }
  std::uint32_t consecutive_failures() const { return consecutive_failures_; }
  const login::LoginParameters& login_parameters() const { return login_parameters_; }
  const SessionState& state() const { return state_; }
  const BackoffPolicy& policy() const { return policy_; }

 private:
  struct Opened {
    std::unique_ptr<proto::SyncMessageStream> stream;
    encryption::PublicKey server_key;
  };
  Task<tl::expected<Opened, SyncError>> open_stream();
  void schedule_retry(std::uint32_t attempt);
  static bool terminal(const SyncError& error);
  Task<tl::expected<SyncEvent, SyncError>> receive();

  login::Client client_;
  std::optional<std::uint64_t> last_map_serial_;
  login::LoginParameters login_parameters_;
  SessionState state_{SessionState::Connect{0}};
  async::SteadyTime backoff_started_at_;
  BackoffPolicy policy_;
  std::uint32_t consecutive_failures_ = 0;
  bool update_since_failure_ = false;
  bool signed_in_ = false;
  bool registered_pending_ = false;
  RandomSource random_;
};

}  // namespace orvane::mgmt_client::sync
