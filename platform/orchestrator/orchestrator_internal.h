// Helpers the orchestrator's source files share.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <string>
#include <string_view>

#include "platform/orchestrator/orchestrator.h"

namespace orvane::provider {

// Builds errors under the Configuration code, reduces an error to its message, strips ASCII
// whitespace from both ends of a text, and lets one coroutine wait for another through a timer
// that finish() cancels.
inline Error configuration(std::string message) { return CoreError{"Configuration", std::move(message)}; }

inline std::string description(const Error& error) { return errorCodeAndMessage(error).message; }

inline std::string trimmed(std::string_view text) {
  auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!text.empty() && isSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && isSpace(text.back())) text.remove_suffix(1);
  return std::string(text);
}

// A task the orchestrator may cancel and wait for, both from its strand.
struct Orchestrator::TaskHandle {
  explicit TaskHandle(boost::asio::any_io_executor owner) : ended(owner) {
    // The timer is set so far ahead that only finish() ends the wait in practice.
    ended.expires_at(boost::asio::steady_timer::time_point::max());
  }
  boost::asio::cancellation_signal signal;
  boost::asio::steady_timer ended;
  bool done = false;
  void finish() {
    // Set before the cancel, so that a woken waiter leaves its loop and a later wait() returns at
    // once without touching the timer.
    done = true;
    ended.cancel();
  }
  boost::asio::awaitable<void> wait() {
    while (!done) {
      boost::system::error_code ec;
      co_await ended.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    }
  }
};


}  // namespace orvane::provider
