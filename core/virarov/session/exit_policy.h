// How a generation's end turns into the run's next step: the retry back-off, the tenant-block
// delay, and the mappers that turn task ends, clean-up failures, login refusals and start-up
// races into engine errors with fixed, log-safe texts.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "core/mgmt_client/client_error.h"
#include "core/virarov/engine/scheduler/callback_scheduler.h"
#include "core/virarov/model/events/error.h"
#include "core/virarov/model/events/session_exit.h"
#include "lib/async/task.h"

namespace orvane::virarov::session {

using Duration = std::chrono::nanoseconds;
using Result = tl::expected<void, model::error::Error>;

struct SessionBackoff {
  Duration current = std::chrono::seconds(1);
  Duration initial = std::chrono::seconds(1);
  double multiplier = 1.7;
  Duration max_interval = std::chrono::seconds(15);

  // The current delay; then current grows by the multiplier up to the maximum.
  Duration next_delay();
  friend bool operator==(const SessionBackoff&, const SessionBackoff&) = default;
};
std::string log_form(const SessionBackoff& value);

enum class ConnectOutcome : std::uint8_t { Cancelled, StreamDead, Denied, DialFailed };
model::event::SessionExit to_exit(ConnectOutcome outcome);

// 64 bits from a secure source; tests inject their own.
using RandomSource = std::function<std::uint64_t()>;
std::uint64_t os_random_u64();

// The delay before the next generation; updates the back-off and the consecutive-block count.
// Zero for the terminal exits.
Duration retry_delay(const model::event::SessionExit& exit, SessionBackoff& backoff,
                     std::uint32_t& consecutive_blocks, const RandomSource& random = {});

Result terminal_result(std::string_view stage, const engine::TerminalDelivery& delivery);
Result terminal_batch_result(std::string_view stage,
                             const std::vector<engine::TerminalDelivery>& deliveries);
Result merge_session_result(Result primary, Result cleanup);
Result merge_cleanup_results(Result first, Result second);

void log_lease_failure(std::string_view reason);
std::string join_error_reason(std::string_view label, const async::JoinError& error);
model::error::Error cleanup_deadline_error(std::string_view label);

using TaskOutcome = tl::expected<Result, async::JoinError>;
model::error::Error actor_task_error(const TaskOutcome& outcome);
model::error::Error management_task_error(const TaskOutcome& outcome);
model::error::Error signal_event_task_error(const TaskOutcome& outcome);
Result actor_cleanup_result(const TaskOutcome& outcome);

// A server's retry-after as a duration. Seconds beyond what a duration holds saturate: such a
// wait outlasts any back-off, and the sum must not wrap to a short one.
Duration retry_after_duration(const mgmt_client::refusal::RetryDelay& delay);
model::error::Error classify_login_error(const mgmt_client::ClientError& error);
model::error::Error control_startup_deadline_error();
model::error::Error startup_reset_error();

}  // namespace orvane::virarov::session
