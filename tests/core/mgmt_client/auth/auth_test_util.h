// Small helpers of the sign-in tests: a runtime to drive coroutines, token builders, an
// in-process scripted IdpHttpClient, a loopback browser and another program holding a port.
#pragma once

#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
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
#include "tests/support/child_process.h"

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
  IdpRequest::Method method = IdpRequest::Method::Post;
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
      SeenRequest s{request.method,
                    std::string(request.endpoint.reveal()),
                    {},
                    std::nullopt,
                    request.timeout};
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

#ifdef ORVANE_TEST_PORT_HOLDER
// How another program holds a TCP port: where, as whom, listening or only bound, with
// SO_REUSEADDR or without, IPv6 only or for both families.
struct HeldBy {
  std::string address;
  std::uint32_t uid = 0;
  bool listen = true;
  bool reuse = true;
  bool v6only = true;
  std::string name;  // the program's name, when not "port-holder"
};

// That program ("port-holder", port_holder_main.cpp) once it holds the port; none when it could
// not (the address or its family is missing here).
inline std::optional<::support::Child> hold_port_elsewhere(const HeldBy& how, std::uint16_t port) {
  std::vector<std::string> argv = {ORVANE_TEST_PORT_HOLDER,
                                   "hold",
                                   how.address,
                                   std::to_string(port),
                                   std::to_string(how.uid),
                                   how.listen ? "listen" : "bound",
                                   how.reuse ? "reuse" : "plain",
                                   how.v6only ? "v6only" : "dual"};
  if (!how.name.empty()) argv.push_back(how.name);
  auto child = ::support::Child::spawn(argv);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (child.output().find("READY") == std::string::npos) {
    if (!child.running() || std::chrono::steady_clock::now() > deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return child;
}

// What the sign-in's search for the holder of `port` on `address` finds when it runs as `uid`:
// "uid U pid P program NAME", or "none".
inline std::string find_holder_as(std::uint32_t uid, const std::string& address,
                                  std::uint16_t port) {
  auto run = ::support::run_command(
      {ORVANE_TEST_PORT_HOLDER, "find", address, std::to_string(port), std::to_string(uid)});
  return run.ok() ? run.output : "failed: " + run.output;
}
#endif

}  // namespace orvane::mgmt_client::auth::test
