// Small helpers the orchestrator's objects share: errors of their own, identifiers, and a task
// they may cancel and wait for from their strand.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <string>
#include <string_view>

#include "lib/async/hop.h"
#include "platform/provider/core/errors.h"

namespace orvane::provider {

inline Error configuration(std::string message) {
  return CoreError{"Configuration", std::move(message)};
}

inline std::string description(const Error& error) {
  return errorCodeAndMessage(error).message;
}

inline std::string trimmed(std::string_view text) {
  auto isSpace = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  };
  while (!text.empty() && isSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && isSpace(text.back())) text.remove_suffix(1);
  return std::string(text);
}

// The text of a fresh random identifier.
std::string freshIdentifier();

// Runs `body` on `strand` and comes back with its result.
template <typename T>
boost::asio::awaitable<T> onStrand(boost::asio::any_io_executor strand,
                                   boost::asio::awaitable<T> body) {
  auto hopping = async::hop(std::move(strand), std::move(body));
  co_return co_await std::move(hopping);
}

// A task its owner may cancel and wait for, both from the owner's strand.
struct TaskHandle {
  explicit TaskHandle(boost::asio::any_io_executor owner) : ended(owner) {
    ended.expires_at(boost::asio::steady_timer::time_point::max());
  }
  boost::asio::cancellation_signal signal;
  boost::asio::steady_timer ended;
  bool done = false;
  void finish() {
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
