/*
 * Drives the management subscription as a state machine: next_event works from state_ until it has
 * one event or a final error to return. Connect runs open_stream, which signs in the first time;
 * Streaming runs receive, which turns each sealed message into an update. A failure worth retrying
 * goes to schedule_retry, which leads through ReportBackoff and Sleep back to Connect, or to
 * BackoffExhausted once failures have lasted too long. Final errors leave Terminated behind. Calls
 * to next_event must not overlap, and the session must stay in place until a call completes,
 * because the coroutines use its members across suspensions.
 */
#include "core/mgmt_client/sync.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include <sodium.h>

#include "core/mgmt_client/wire_check.h"
#include "lib/async/time.h"

namespace orvane::mgmt_client::sync {
namespace {

using Nanos = std::chrono::nanoseconds;
constexpr auto kMaxNanos = Nanos::max();

std::uint64_t secure_random() {
  std::uint64_t value = 0;
  randombytes_buf(&value, sizeof value);
  return value;
}

Nanos seconds_to_nanos(double seconds) {
  // The negated comparison sends NaN through this exit too, along with zero and negative values.
  if (!(seconds > 0)) return Nanos::zero();
  const double ns = seconds * 1e9;
  // Converting a double outside the integer's range is undefined, so the bound is tested first.
  // The maximum count rounds up to 2^63 as a double, hence >= and not >.
  if (ns >= static_cast<double>(kMaxNanos.count())) return kMaxNanos;
  return Nanos(static_cast<Nanos::rep>(ns));
}

Nanos saturating_add(Nanos a, Nanos b) {
  // Subtracting from the maximum detects overflow without causing it; the test on b keeps that
  // subtraction itself in range.
  if (b > Nanos::zero() && a > kMaxNanos - b) return kMaxNanos;
  return a + b;
}

}  // namespace

// ---- back-off ----

Nanos BackoffPolicy::delay_for_failure(std::uint32_t failures, double random) const {
  const auto exponent = std::min<std::uint32_t>(failures, 2'147'483'647u);
  const double initial_s = std::chrono::duration<double>(initial).count();
  const double max_s = std::chrono::duration<double>(max).count();
  // With the default policy c is 0.8 s after 0 failures, 1.36 s after 1 and 2.312 s after 2; at 5
  // the product is about 11.36 s and the 10 s cap takes over.
  double c = initial_s * std::pow(multiplier, static_cast<double>(exponent));
  // A large exponent can make pow infinite, and a zero initial delay then makes the product NaN;
  // fmin yields max_s in both cases.
  c = std::fmin(c, max_s);
  const double s = jitter * c;
  const double low = std::max(c - s, 0.0);
  const double high = c + s;
  const double r = std::clamp(std::isnan(random) ? 0.0 : random, 0.0, 1.0);
  // Jitter applies after the cap, so the result can exceed max: with jitter 1 and c = 10 s the
  // range is 0 to 20 s, and a random of 0.25 gives 5 s.
  return seconds_to_nanos(low + r * (high - low));
}

// ---- errors ----

SyncError SyncError::from(ClientError error) {
  // A tenant block carried inside a client error is lifted to TenantBlocked, so callers can test
  // for one kind wherever the block arose.
  if (const auto* block = error.block()) return tenant_blocked(*block);
  return {Kind::Client, std::move(error)};
}

SyncError SyncError::from(rpc::Status status) {
  return {Kind::Rpc, std::move(status)};
}

// The details are read before the status is moved into the fallback error. Both possible results
// count as terminal.
SyncError permission_denied(rpc::Status status) {
  if (auto block = refusal::tenant_block(status)) return SyncError::tenant_blocked(*block);
  return SyncError::reauthentication(std::move(status));
}

// For Rpc, Reauthentication and Decode the cause is built from the address of the payload held
// here, so keep this error alive while using the cause.
std::optional<ErrorCause> SyncError::source() const {
  switch (kind_) {
    case Kind::Client:
      return std::get<ClientError>(payload_).source();
    case Kind::Rpc:
    case Kind::Reauthentication:
      return ErrorCause(&std::get<rpc::Status>(payload_));
    case Kind::Decode:
      return ErrorCause(&std::get<proto::DecodeError>(payload_));
    default:
      return std::nullopt;
  }
}

// Each std::get relies on the factories pairing a kind with its payload type and throws on a
// mismatch. For that reason plain() suits only the kinds whose text needs no payload, StreamClosed
// and Terminated.
std::string SyncError::message() const {
  switch (kind_) {
    case Kind::Client:
      return std::get<ClientError>(payload_).message();
    case Kind::Rpc:
      return "management Subscribe RPC failed: " + status_text(std::get<rpc::Status>(payload_));
    case Kind::Reauthentication:
      return "management Sync requires reauthentication: " +
             status_text(std::get<rpc::Status>(payload_));
    case Kind::TenantBlocked:
      return std::get<refusal::TenantBlock>(payload_).text();
    case Kind::StreamClosed:
      return "management Sync stream closed";
    case Kind::Envelope:
      return std::get<encryption::EnvelopeError>(payload_).message();
    case Kind::Decode:
      return "invalid encrypted SyncResponse protobuf: " +
             std::get<proto::DecodeError>(payload_).text();
    case Kind::BackoffExhausted:
      return "management Sync reconnect backoff exhausted after " +
             short_duration(std::get<Nanos>(payload_));
    case Kind::InternalState:
      return "management Sync internal state error: " + std::get<std::string>(payload_);
    case Kind::Terminated:
      return "management Sync session has terminated";
  }
  return {};
}

// For Rpc and Reauthentication only the name of the status code is kept, not the server's text.
// Client errors supply their own redacted form, and the remaining kinds use message() unchanged.
std::string SyncError::redacted() const {
  switch (kind_) {
    case Kind::Client:
      return std::get<ClientError>(payload_).redacted();
    case Kind::Rpc:
      return "management Subscribe RPC failed with status " +
             std::string(rpc::status_code_name(std::get<rpc::Status>(payload_).code));
    case Kind::Reauthentication:
      return "management Sync requires reauthentication (status " +
             std::string(rpc::status_code_name(std::get<rpc::Status>(payload_).code)) + ")";
    default:
      return message();
  }
}

std::string SessionState::debug() const {
  struct Visitor {
    std::string operator()(const SessionState::Connect& s) {
      return "Connect { attempt: " + std::to_string(s.attempt) + " }";
    }
    std::string operator()(const SessionState::Streaming& s) {
      return "Streaming { attempt: " + std::to_string(s.attempt) + " }";
    }
    std::string operator()(const SessionState::ReportBackoff& s) {
      return "ReportBackoff { next_attempt: " + std::to_string(s.next_attempt) +
             ", delay: " + short_duration(s.delay) + " }";
    }
    std::string operator()(const SessionState::Sleep& s) {
      return "Sleep { next_attempt: " + std::to_string(s.next_attempt) + " }";
    }
    std::string operator()(const SessionState::BackoffExhausted& s) {
      return "BackoffExhausted { elapsed: " + short_duration(s.elapsed) + " }";
    }
    std::string operator()(const SessionState::Terminated&) { return "Terminated"; }
  };
  // std::visit needs an overload for every alternative, so adding a state without extending
  // Visitor fails to compile.
  return std::visit(Visitor{}, value);
}

// ---- session ----

SyncSession::SyncSession(login::Client client, login::LoginParameters parameters,
                         RandomSource random)
    : client_(std::move(client)),
      login_parameters_(std::move(parameters)),
      backoff_started_at_(client_.clock().now()),
      random_(random ? std::move(random) : RandomSource(secure_random)) {}

// Judges failures of open_stream only; receive makes its own PermissionDenied check. Whatever is
// not listed here, such as an envelope error or another RPC status, is retried.
bool SyncSession::terminal(const SyncError& error) {
  switch (error.kind()) {
    case SyncError::Kind::Reauthentication:
    case SyncError::Kind::TenantBlocked:
      return true;
    case SyncError::Kind::Rpc:
      return error.status()->code == rpc::StatusCode::PermissionDenied;
    case SyncError::Kind::Client: {
      const auto& client = *error.client_error();
      switch (client.kind()) {
        case ClientError::Kind::InvalidServerKey:
        case ClientError::Kind::TenantBlocked:
        case ClientError::Kind::RegistrationRequired:
        case ClientError::Kind::InvalidSetupKey:
          return true;
        case ClientError::Kind::Rpc:
          return client.status()->code == rpc::StatusCode::PermissionDenied;
        default:
          return false;
      }
    }
    default:
      return false;
  }
}

Task<tl::expected<SyncSession::Opened, SyncError>> SyncSession::open_stream() {
  std::optional<encryption::PublicKey> server;
  if (!signed_in_) {
    auto outcome = co_await client_.login_or_register_with_server_key(login_parameters_);
    if (!outcome) co_return tl::unexpected(SyncError::from(std::move(outcome.error())));
    // Credentials are dropped only after a successful sign-in: a failed one keeps them for the
    // next Connect, while later reconnects take the other branch and need just the server key.
    login_parameters_.setup_key.clear();
    login_parameters_.jwt_token.clear();
    signed_in_ = true;
    // Kept as a member because the stream may still fail to open after a registration; the flag
    // then waits for the first Connected event, even one from a later attempt.
    registered_pending_ = outcome->second.kind == login::LoginOutcome::Kind::Registered;
    server = outcome->first;
  } else {
    auto key = co_await client_.get_server_public_key();
    if (!key) co_return tl::unexpected(SyncError::from(std::move(key.error())));
    server = *key;
  }
  orvane::control::v1::DeviceStateRequest request;
  *request.mutable_device_info() = client_.system_info()->collect();
  auto sealed = proto::seal(proto::encode(request), *server, client_.private_key());
  if (!sealed) co_return tl::unexpected(SyncError::envelope(sealed.error()));
  auto stream = co_await client_.control_service().sync(std::move(*sealed));
  if (!stream) {
    if (stream.error().code == rpc::StatusCode::PermissionDenied) {
      co_return tl::unexpected(permission_denied(std::move(stream.error())));
    }
    co_return tl::unexpected(SyncError::from(std::move(stream.error())));
  }
  co_return Opened{std::move(*stream), *server};
}

void SyncSession::schedule_retry(std::uint32_t attempt) {
  const auto now = client_.clock().now();
  // Only a decoded update ends a failure streak. A stream that opens and closes without one keeps
  // the count growing and the give-up window running from its old start.
  if (update_since_failure_) {
    update_since_failure_ = false;
    consecutive_failures_ = 0;
    backoff_started_at_ = now;
  }
  // Keeps the top 53 bits, as many as a double holds exactly, and scales them by 2^-53, giving a
  // value from 0 up to but not including 1.
  const double r = static_cast<double>(random_() >> 11) * 0x1.0p-53;
  const auto delay = policy_.delay_for_failure(consecutive_failures_, r);
  const auto elapsed = std::chrono::duration_cast<Nanos>(now - backoff_started_at_);
  const auto total = saturating_add(elapsed, delay);
  // The coming delay counts toward the limit, so the session gives up before a wait that would
  // cross it: at 7,775,995 s elapsed, a 6 s delay makes 7,776,001 s, above the default 7,776,000
  // s.
  if (total <= policy_.give_up_after) {
    // Counted after the delay was computed, so the first failure uses exponent 0. Both counters
    // stop at their maximum, since wrapping to 0 would restart the back-off or the attempt
    // numbers.
    if (consecutive_failures_ != std::numeric_limits<std::uint32_t>::max()) ++consecutive_failures_;
    const auto next = attempt == std::numeric_limits<std::uint32_t>::max() ? attempt : attempt + 1;
    state_.value = SessionState::ReportBackoff{next, delay};
  } else {
    state_.value = SessionState::BackoffExhausted{elapsed};
  }
}

Task<tl::expected<SyncEvent, SyncError>> SyncSession::receive() {
  auto* streaming = std::get_if<SessionState::Streaming>(&state_.value);
  if (streaming == nullptr || !streaming->stream) {
    state_.value = SessionState::Terminated{};
    co_return tl::unexpected(SyncError::internal_state("stream state changed before receive"));
  }
  // Copied out because schedule_retry replaces the state, which destroys the Streaming value
  // together with its stream.
  const auto attempt = streaming->attempt;
  auto item = co_await streaming->stream->message();
  streaming = std::get_if<SessionState::Streaming>(&state_.value);
  if (!item) {
    if (item.error().code == rpc::StatusCode::PermissionDenied) {
      state_.value = SessionState::Terminated{};
      co_return tl::unexpected(permission_denied(std::move(item.error())));
    }
    schedule_retry(attempt);
    co_return SyncEvent{SyncEvent::Disconnected{SyncError::from(std::move(item.error())), attempt}};
  }
  // A successful read without a message means the server ended the stream; this is retried like a
  // transport error.
  if (!item->has_value()) {
    schedule_retry(attempt);
    co_return SyncEvent{
        SyncEvent::Disconnected{SyncError::plain(SyncError::Kind::StreamClosed), attempt}};
  }
  auto plaintext = proto::open(**item, streaming->server_key, client_.private_key());
  if (!plaintext) {
    schedule_retry(attempt);
    co_return SyncEvent{SyncEvent::Disconnected{SyncError::envelope(plaintext.error()), attempt}};
  }
  auto decoded = proto::decode<orvane::control::v1::DeviceStateUpdate>(
      std::string_view(reinterpret_cast<const char*>(plaintext->data()), plaintext->size()));
  if (!decoded) {
    schedule_retry(attempt);
    co_return SyncEvent{
        SyncEvent::Disconnected{SyncError::decode(std::move(decoded.error())), attempt}};
  }
  auto update = SyncUpdate::from(std::move(*decoded));
  // Set before the serial check, so a stale update also proves the connection works and resets the
  // back-off at the next failure.
  update_since_failure_ = true;
  if (update.network_map) {
    const auto serial = update.network_map->serial;
    // Serials outlive reconnects and only a lower one is stale: after 7, a 6 is reported as
    // StaleUpdate and leaves 7 in place, while another 7 passes as Update.
    if (last_map_serial_ && serial < *last_map_serial_) {
      co_return SyncEvent{SyncEvent::StaleUpdate{std::move(update)}};
    }
    last_map_serial_ = serial;
  }
  co_return SyncEvent{SyncEvent::Update{std::move(update)}};
}

Task<tl::expected<SyncEvent, SyncError>> SyncSession::next_event() {
  for (;;) {
    if (auto* connect = std::get_if<SessionState::Connect>(&state_.value)) {
      const auto attempt = connect->attempt;
      auto opened = co_await open_stream();
      if (opened) {
        state_.value =
            SessionState::Streaming{attempt, opened->server_key, std::move(opened->stream)};
        // Clears the flag while reading it, so a registration is reported by one Connected event
        // only.
        const bool registered = std::exchange(registered_pending_, false);
        co_return SyncEvent{SyncEvent::Connected{attempt, registered}};
      }
      if (terminal(opened.error())) {
        state_.value = SessionState::Terminated{};
        co_return tl::unexpected(std::move(opened.error()));
      }
      schedule_retry(attempt);
      co_return SyncEvent{SyncEvent::Disconnected{std::move(opened.error()), attempt}};
    }
    if (std::holds_alternative<SessionState::Streaming>(state_.value)) co_return co_await receive();
    if (auto* report = std::get_if<SessionState::ReportBackoff>(&state_.value)) {
      const auto next = report->next_attempt;
      const auto delay = report->delay;
      // The deadline counts from this report, not from the failure. The wait itself happens in the
      // following call, which then goes straight on to Connect.
      state_.value = SessionState::Sleep{next, client_.clock().now() + delay};
      co_return SyncEvent{SyncEvent::BackingOff{next, delay}};
    }
    if (auto* sleep = std::get_if<SessionState::Sleep>(&state_.value)) {
      const auto next = sleep->next_attempt;
      co_await async::sleep_until(client_.clock(), sleep->deadline);
      state_.value = SessionState::Connect{next};
      continue;
    }
    if (auto* exhausted = std::get_if<SessionState::BackoffExhausted>(&state_.value)) {
      const auto elapsed = exhausted->elapsed;
      state_.value = SessionState::Terminated{};
      co_return tl::unexpected(SyncError::backoff_exhausted(elapsed));
    }
    // Only Terminated gets here, and it is never left: every further call returns this same error.
    co_return tl::unexpected(SyncError::plain(SyncError::Kind::Terminated));
  }
}

}  // namespace orvane::mgmt_client::sync

namespace orvane::mgmt_client::login {

// Consumes the client, hence the && qualifier; the session owns it from here on.
sync::SyncSession Client::into_sync(LoginParameters parameters) && {
  return sync::SyncSession(std::move(*this), std::move(parameters));
}

}  // namespace orvane::mgmt_client::login
