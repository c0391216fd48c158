#include "cmd/devnet/services.h"

#include <sodium.h>

#include <chrono>
#include <thread>

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "cmd/devnet/organisation.h"
#include "core/relay_client/fake_relay_server.h"
#include "lib/files/files.h"
#include "tests/support/mgmt/fake_management.h"
#include "tests/support/rendezvous/fake_rendezvous.h"
#include "tests/support/turn/coturn.h"
#include "tests/support/turn/test_pki.h"

namespace orvane::devnet {
namespace {

using json = nlohmann::json;

std::string random_token() {
  unsigned char bytes[24];
  randombytes_buf(bytes, sizeof bytes);
  char hex[sizeof bytes * 2 + 1];
  sodium_bin2hex(hex, sizeof hex, bytes, sizeof bytes);
  return hex;
}

}  // namespace

int serve(const Config& config, const ServeOptions& options, const std::atomic<bool>& stop) {
  if (sodium_init() < 0) return 1;
  const auto& host = config.listen;
  std::unique_ptr<mgmt_test::FakeManagement> mgmt;
  std::unique_ptr<rendezvous_test::FakeRendezvous> rendezvous;
  try {
    mgmt = std::make_unique<mgmt_test::FakeManagement>(
        mgmt_test::ServerOptions{host, 0, {"localhost"}, {host}});
    rendezvous = std::make_unique<rendezvous_test::FakeRendezvous>(
        rendezvous_test::ServerOptions{host, 0, {"localhost"}, {host}});
  } catch (const std::exception&) {
    spdlog::error("devnet: the management or rendezvous service could not listen on {}", host);
    return 1;
  }
  std::unique_ptr<testing_turn::Coturn> coturn;
  if (options.turn) {
    testing_turn::CoturnOptions turn_options;
    turn_options.user = config.turn_user;
    turn_options.password = std::string(config.turn_password.reveal());
    turn_options.listening_ip = host;
    coturn = testing_turn::Coturn::start(turn_options, testing_turn::make_test_pki({"localhost"}, {host}));
    if (!coturn) {
      spdlog::error("devnet: coturn did not come up (is turnserver installed?)");
      return 1;
    }
  }
  std::unique_ptr<relay_client::FakeRelayServer> relay;
  if (options.relay) {
    try {
      relay = relay_client::FakeRelayServer::start_on(host);
    } catch (const std::exception&) {
      spdlog::error("devnet: the relay server could not listen on {}", host);
      return 1;
    }
  }

  ServiceAddresses addresses;
  addresses.host = host;
  addresses.rendezvous_port = rendezvous->port();
  addresses.turn_port = coturn ? coturn->port() : 0;
  // Devices accept only TLS relays; the in-process relay speaks plain WebSocket, so it is not
  // offered in the map.
  addresses.relay_port = 0;
  addresses.rendezvous_token.assign(random_token());
  Organisation organisation(config, std::move(addresses));

  mgmt->on("Authenticate", [&](mgmt_test::Exchange& exchange) {
    control::v1::AuthenticateRequest request;
    if (!request.ParseFromString(exchange.plaintext)) {
      return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "request does not parse");
    }
    control::v1::AuthenticateResponse reply;
    auto refused = organisation.authenticate(request, exchange.sender_key, reply);
    if (!request.enrollment_key().empty()) sodium_memzero(request.mutable_enrollment_key()->data(), request.enrollment_key().size());
    if (refused) {
      spdlog::info("devnet: login refused: {}", refused->message);
      return mgmt_test::refusal(grpc::StatusCode::PERMISSION_DENIED, refused->message,
                                refused->reason, "devnet.orvane");
    }
    spdlog::info("devnet: {} logged in", organisation.device_of(exchange.sender_key).value_or("?"));
    exchange.reply(reply);
    return grpc::Status::OK;
  });
  mgmt->set_subscribe_feed([&](const mgmt_test::Exchange& request, const auto& send,
                               const auto& cancelled) {
    const auto name = organisation.device_of(request.sender_key);
    if (!name) {
      return mgmt_test::refusal(grpc::StatusCode::PERMISSION_DENIED, "this device is not registered",
                                "DEVICE_NOT_REGISTERED", "devnet.orvane");
    }
    spdlog::info("devnet: {} subscribed", *name);
    organisation.set_online(request.sender_key, true);
    std::uint64_t sent = 0;
    grpc::Status status = grpc::Status::OK;
    while (!cancelled() && !stop.load()) {
      const auto now = organisation.revision();
      if (now != sent) {
        if (!organisation.device_of(request.sender_key)) break;  // enrolled again elsewhere
        if (!send(organisation.map_for(*name))) break;
        sent = now;
      }
      organisation.wait_change(sent, std::chrono::milliseconds(100));
    }
    organisation.set_online(request.sender_key, false);
    spdlog::info("devnet: {} left", *name);
    return stop.load() ? grpc::Status(grpc::StatusCode::UNAVAILABLE, "shutting down") : status;
  });

  // The devices trust both services' throw-away CAs.
  const auto ca_path = options.state_dir / "ca.pem";
  json services;
  services["management_url"] = "https://" + host + ":" + std::to_string(mgmt->port());
  services["rendezvous"] = host + ":" + std::to_string(rendezvous->port());
  services["turn_port"] = coturn ? coturn->port() : 0;
  services["turn_tls_port"] = coturn ? coturn->tls_port() : 0;
  services["relay_url"] = relay ? relay->dial_url() : "";
  services["pid"] = ::getpid();
  if (auto ok = files::write_atomic(ca_path, mgmt->ca_pem() + rendezvous->ca_pem(), 0600); !ok ||
      !files::write_atomic(options.state_dir / "services.json", services.dump(1), 0600)) {
    spdlog::error("devnet: cannot write to the state folder");
    return 1;
  }
  spdlog::info("devnet: services up on {} (management {}, rendezvous {}, coturn {}, relay {})",
               host, mgmt->port(), rendezvous->port(), coturn ? coturn->port() : 0,
               relay ? relay->port() : 0);
  std::printf("ready\n");
  std::fflush(stdout);

  auto registered_path = options.state_dir / "registered.json";
  std::uint64_t written = 0;
  while (!stop.load()) {
    const auto now = organisation.wait_change(written, std::chrono::milliseconds(200));
    if (now != written) {
      json doc = organisation.registered();
      (void)files::write_atomic(registered_path, doc.dump(1), 0600);
      written = now;
    }
  }
  spdlog::info("devnet: stopping the services");
  if (relay) relay->stop();
  coturn.reset();
  rendezvous.reset();
  mgmt.reset();
  std::error_code ignored;
  std::filesystem::remove(options.state_dir / "services.json", ignored);
  return 0;
}

}  // namespace orvane::devnet
