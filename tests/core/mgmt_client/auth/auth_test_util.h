// Small helpers of the sign-in tests: a runtime to drive coroutines, token builders, an
// in-process scripted IdpHttpClient and a loopback browser.
#pragma once

#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "core/mgmt_client/auth/auth.h"
#include "core/mgmt_client/auth/idp_http.h"
#include "lib/async/runtime.h"
#include "lib/async/task.h"
#include "lib/secret/encoding.h"

namespace orvane::mgmt_client::auth::test {

inline std::string b64url(std::string_view data) {
  return secret::base64url_encode(data);
}

// An unsigned token with the given JSON payload.
inline std::string jwt(std::string_view payload_json) {
  return b64url(R"({"alg":"none"})") + "." + b64url(payload_json) + ".sig";
}

// What a post received, in the clear, for assertions.
struct SeenRequest {
  std::string endpoint;
  std::vector<std::pair<std::string, std::string>> fields;
  std::optional<std::pair<std::string, std::string>> basic_auth;
  std::optional<std::chrono::nanoseconds> timeout;
};

inline IdpResponse reply(std::uint16_t status, std::string_view body) {
  IdpResponse r;
  r.status = status;
  r.body.append({reinterpret_cast<const std::uint8_t*>(body.data()), body.size()});
  return r;
}

// Answers posts from a queue (the last answer repeats); a hang answer never completes.
class ScriptedClient final : public IdpHttpClient {
 public:
  struct Answer {
    IdpResult result;
    bool hang = false;
  };
  void push(IdpResult result) {
    std::lock_guard lock(mutex_);
    answers_.push_back({std::move(result), false});
  }
  void push_hang() {
    std::lock_guard lock(mutex_);
    answers_.push_back({tl::unexpected(IdpHttpError{}), true});
  }
  std::vector<SeenRequest> seen() const {
    std::lock_guard lock(mutex_);
    return seen_;
  }

  boost::asio::awaitable<IdpResult> post_form(IdpRequest request) const override {
    Answer answer;
    {
      std::lock_guard lock(mutex_);
      SeenRequest s{std::string(request.endpoint.reveal()), {}, std::nullopt, request.timeout};
      for (auto& [n, v] : request.form_fields)
        s.fields.emplace_back(std::string(n.reveal()), std::string(v.reveal()));
      if (request.basic_auth)
        s.basic_auth.emplace(std::string(request.basic_auth->first.reveal()),
                             std::string(request.basic_auth->second.reveal()));
      seen_.push_back(std::move(s));
      if (answers_.empty()) throw std::logic_error("no scripted answer");
      answer = copy(answers_.front());
      if (answers_.size() > 1) answers_.pop_front();
    }
    if (answer.hang) {
      boost::asio::steady_timer forever(co_await boost::asio::this_coro::executor,
                                        boost::asio::steady_timer::time_point::max());
      co_await forever.async_wait(boost::asio::use_awaitable);
    }
    co_return std::move(answer.result);
  }

 private:
  static Answer copy(const Answer& a) {
    Answer out;
    out.hang = a.hang;
    if (a.result) {
      IdpResponse r;
      r.status = a.result->status;
      r.body = a.result->body;
      out.result = std::move(r);
    } else {
      out.result = tl::unexpected(a.result.error());
    }
    return out;
  }
  mutable std::mutex mutex_;
  mutable std::deque<Answer> answers_;
  mutable std::vector<SeenRequest> seen_;
};

// A blocking browser for the loopback listener: sends raw bytes, reads until the server closes.
inline std::string raw_exchange(std::uint16_t port, std::string_view request,
                                const std::string& host = "127.0.0.1") {
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket socket(io);
  boost::system::error_code error;
  socket.connect({boost::asio::ip::make_address(host), port}, error);
  if (error) return "connect failed";
  boost::asio::write(socket, boost::asio::buffer(request.data(), request.size()), error);
  socket.shutdown(boost::asio::ip::tcp::socket::shutdown_send, error);
  std::string out;
  std::array<char, 4096> buf;
  for (;;) {
    const auto n = socket.read_some(boost::asio::buffer(buf), error);
    out.append(buf.data(), n);
    if (error) break;
  }
  return out;
}

inline constexpr std::string_view kSuccessPage =
    "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 52\r\n"
    "Connection: close\r\n\r\nAuthentication completed. You may close this window.";
inline constexpr std::string_view kFailurePage =
    "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: "
    "49\r\nConnection: close\r\n\r\nAuthentication failed. You may close this window.";

}  // namespace orvane::mgmt_client::auth::test
