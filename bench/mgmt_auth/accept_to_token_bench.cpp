// Browser sign-in latency against a real provider (npm oidc-provider on 127.0.0.1):
//   accept-to-token: from the browser's callback request to the TokenInfo, through the loopback
//   listener, the code exchange and the browser's answer;
//   baseline: the bare token POST of a code of the same client, by the same HTTP client, in the
//   same run.
// Then the listener behind queued callbacks: 50 malformed requests, and 8 silent connections.
// Prints p50 and p99 of each in milliseconds.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <future>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include "core/mgmt_client/auth/pkce.h"
#include "lib/async/runtime.h"
#include "lib/async/task.h"
#include "tests/support/free_port.h"
#include "tests/support/idp/idp_peers.h"

namespace auth = orvane::mgmt_client::auth;
namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

struct AllowAll final : orvane::grpc_transport::SocketProtector {
  tl::expected<void, orvane::grpc_transport::ProtectError> protect(int) override { return {}; }
};

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

void report(const char* name, std::vector<double> v) {
  std::sort(v.begin(), v.end());
  if (v.empty()) return;
  const auto at = [&](double q) { return v[std::min(v.size() - 1, std::size_t(q * v.size()))]; };
  std::printf("%-44s n=%3zu  p50 %8.3f ms  p99 %8.3f ms\n", name, v.size(), at(0.5), at(0.99));
}

// Sends the callback and reads the answer to its end.
std::string browser_get(std::uint16_t port, const std::string& target) {
  asio::io_context io;
  asio::ip::tcp::socket s(io);
  s.connect({asio::ip::address_v4::loopback(), port});
  const std::string request = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  asio::write(s, asio::buffer(request));
  std::string out;
  std::array<char, 512> buf;
  boost::system::error_code error;
  while (!error) out.append(buf.data(), s.read_some(asio::buffer(buf), error));
  return out;
}

// The delegate walks the provider's redirects and hands the callback target over.
struct Walker final : auth::AuthDelegate {
  const support::idp::OidcIdp* idp;
  std::string stop;
  std::promise<std::string> target;
  asio::awaitable<tl::expected<void, auth::AuthDelegateError>> open_url(std::string url) override {
    auto found = idp->redirect_walk(url, stop);
    target.set_value(found ? found->substr(stop.size() - 1) : std::string());
    co_return tl::expected<void, auth::AuthDelegateError>{};
  }
};

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 200;
  auto started = support::idp::OidcIdp::start({{"bench", "bench-secret", {"http://127.0.0.1/cb"}}});
  if (!started) {
    std::fprintf(stderr, "%s\n", started.error().c_str());
    return 1;
  }
  auto& idp = **started;
  async::Runtime runtime("auth-bench", 2);
  auto dns = orvane::grpc_transport::ProtectedDnsSource::create({});
  auth::ProtectedIdpHttpOptions options;
  options.extra_roots_pem = idp.ca_pem();
  auto http = std::make_shared<auth::ProtectedIdpHttpClient>(*dns, std::make_shared<AllowAll>(),
                                                              options);
  auth::PkceAuthorization base;
  base.config.client_id.assign("bench");
  base.config.client_secret.assign("bench-secret");
  base.config.scope = "openid";
  base.config.use_id_token = true;
  base.config.token_endpoint = idp.token_endpoint();
  base.config.authorization_endpoint = idp.authorization_endpoint();
  base.http = http;

  // One sign-in through the listener; `before` runs after the code is known and before the
  // callback is sent. Returns accept-to-token.
  const auto sign_in = [&](const std::function<void(std::uint16_t)>& before) -> double {
    auto a = base;
    // Held for the sign-in, so no other process's listener takes it meanwhile.
    const support::ReservedPort reserved;
    const auto port = reserved.port();
    a.config.redirect_urls = {"http://127.0.0.1:" + std::to_string(port) + "/cb"};
    auto prepared = runtime.block_on(
        [&]() -> asio::awaitable<std::optional<tl::expected<auth::PreparedPkceAuthorization, auth::AuthError>>> {
          co_return co_await a.prepare();
        }()).value();
    if (!prepared) return -1;
    auto walker = std::make_shared<Walker>();
    walker->idp = &idp;
    walker->stop = "http://127.0.0.1:" + std::to_string(port) + "/";
    auto target_future = walker->target.get_future();
    auto task = async::spawn(runtime.executor(),
                             auth::PreparedPkceAuthorization::authorize(std::move(*prepared), walker));
    const auto target = target_future.get();
    if (target.empty()) return -1;
    if (before) before(port);
    const auto t0 = Clock::now();
    auto answer = std::async(std::launch::async, [&] { return browser_get(port, target); });
    auto tokens = task.join_blocking();
    const auto t1 = Clock::now();
    answer.get();
    return tokens && *tokens ? ms(t1 - t0) : -1;
  };

  // The same token POST without the listener: a code of the same client, exchanged directly.
  const auto bare_post = [&]() -> double {
    const support::ReservedPort reserved;
    const std::string redirect = "http://127.0.0.1:" + std::to_string(reserved.port()) + "/cb";
    const auto state = auth::pkce::random_hex(24);
    const auto verifier = auth::pkce::random_hex(64);
    auto url = auth::PkceAuthorization::authorization_url(
        base.config, redirect, state.reveal(), auth::pkce::code_challenge(verifier.reveal()));
    auto found = idp.redirect_walk(*url, redirect);
    if (!found) return -1;
    auto parsed = url::Url::parse(*found);
    std::string code;
    for (auto& [k, v] : url::form_urlencoded_parse(parsed->query().value_or("")))
      if (k == "code") code = v;
    const auto t0 = Clock::now();
    auto tokens = runtime.block_on(
        [&]() -> asio::awaitable<std::optional<tl::expected<auth::TokenInfo, auth::AuthError>>> {
          co_return co_await base.exchange_code_with_timeout(secret::String(code), redirect,
                                                             verifier);
        }()).value();
    const auto t1 = Clock::now();
    return tokens ? ms(t1 - t0) : -1;
  };

  std::vector<double> through_listener, baseline;
  int failures = 0;
  for (int i = 0; i < rounds; ++i) {
    const double a = sign_in({});
    const double b = bare_post();
    if (a < 0 || b < 0) {
      ++failures;
      continue;
    }
    through_listener.push_back(a);
    baseline.push_back(b);
  }
  report("baseline: bare token POST", baseline);
  report("accept-to-token through the listener", through_listener);

  std::vector<double> behind_malformed, behind_silent;
  std::vector<std::unique_ptr<asio::ip::tcp::socket>> held;
  asio::io_context io;
  for (int i = 0; i < 5; ++i) {
    behind_malformed.push_back(sign_in([&](std::uint16_t port) {
      for (int k = 0; k < 50; ++k) {
        auto s = std::make_unique<asio::ip::tcp::socket>(io);
        s->connect({asio::ip::address_v4::loopback(), port});
        asio::write(*s, asio::buffer(std::string_view("GET /favicon.ico HTTP/1.1\r\n\r\n")));
        held.push_back(std::move(s));
      }
    }));
    held.clear();
    behind_silent.push_back(sign_in([&](std::uint16_t port) {
      for (int k = 0; k < 8; ++k) {
        auto s = std::make_unique<asio::ip::tcp::socket>(io);
        s->connect({asio::ip::address_v4::loopback(), port});
        held.push_back(std::move(s));
      }
    }));
    held.clear();
  }
  report("behind 50 malformed callbacks (limit 1 s)", behind_malformed);
  report("behind 8 silent connections (limit 2.5 s)", behind_silent);
  if (failures) std::printf("failed sign-ins: %d\n", failures);
  return failures ? 1 : 0;
}
