#include "cmd/devnet/services.h"

#include <fcntl.h>
#include <poll.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "cmd/devnet/idp.h"
#include "cmd/devnet/organisation.h"
#include "core/relay_client/auth.h"
#include "core/relay_client/fake_relay_server.h"
#include "lib/async/clock.h"
#include "lib/files/files.h"
#include "tests/support/idp/idp_peers.h"
#include "tests/support/mgmt/fake_management.h"
#include "tests/support/mgmt/totp.h"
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

constexpr std::size_t kMaxControlLine = 256;

// An account or device name as it may appear in a message: a label, else a placeholder.
std::string shown(const std::string& text) {
  const bool plain = !text.empty() && text.size() <= 64 &&
                     std::all_of(text.begin(), text.end(), [](char c) {
                       return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
                     });
  return plain ? text : "(unnamed)";
}

// The device an SSO sign-in of `account` into `organisation` registers: the one this key already
// holds, else the account's device there named like the request, else its first one not yet
// registered, else its first. Null when the account has none there (or the key belongs to
// another account's device, or to one of another organisation).
const Device* device_for_account(const Config& config, const std::string& account,
                                 const std::string& organisation,
                                 const pb::AuthenticateRequest& request,
                                 const std::optional<std::string>& held,
                                 const std::map<std::string, std::string>& registered) {
  if (held) {
    const auto* d = config.device(*held);
    return d && d->user == account && d->organisation == organisation ? d : nullptr;
  }
  const Device* named = nullptr;
  const Device* first_free = nullptr;
  const Device* first = nullptr;
  for (const auto& d : config.devices) {
    if (d.user.empty() || d.user != account || d.organisation != organisation) continue;
    if (!first) first = &d;
    if (!first_free && !registered.count(d.name)) first_free = &d;
    const auto& aliases = request.dns_aliases();
    if (d.name == request.device_info().device_name() ||
        std::find(aliases.begin(), aliases.end(), d.name) != aliases.end()) {
      named = &d;
    }
  }
  return named ? named : first_free ? first_free : first;
}

// Keeps the descriptor closed on every path.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

namespace {

constexpr std::string_view kRelayUpAs = "relay up as ";

}  // namespace

bool is_relay_instance_name(std::string_view name) {
  if (name.empty() || name.size() > 32) return false;
  for (const char c : name) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  }
  return true;
}

std::string relay_instance_url(std::string_view name) {
  return "rels://" + std::string(name) + ".relay-instances.test";
}

bool is_control_command(const std::string& line) {
  static const char* const known[] = {"reload",          "management down", "management up",
                                      "rendezvous down", "rendezvous up",   "relay down",
                                      "relay up",        "coturn down",     "coturn up"};
  for (const char* k : known) {
    if (line == k) return true;
  }
  // "relay up as NAME": the relay back on its port under another instance address.
  return line.starts_with(kRelayUpAs) &&
         is_relay_instance_name(std::string_view(line).substr(kRelayUpAs.size()));
}

bool send_control(const std::filesystem::path& state_dir, const std::string& line,
                  std::string& error) {
  if (!is_control_command(line)) {
    error = "unknown command";
    return false;
  }
  const auto path = state_dir / "control";
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISFIFO(st.st_mode)) {
    error = "no control FIFO in the state folder (are the services running?)";
    return false;
  }
  // Non-blocking: without a reader the open fails at once instead of waiting.
  Fd out{::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)};
  if (out.fd < 0) {
    error = "the services do not read their control FIFO";
    return false;
  }
  const std::string text = line + "\n";
  if (::write(out.fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
    error = "the command was not written whole";
    return false;
  }
  return true;
}

int serve(const Config& initial, const ServeOptions& options, const std::atomic<bool>& stop) {
  if (sodium_init() < 0) return 1;
  const std::string host = initial.listen;
  // One certificate per service for the process's life, so a restarted service keeps what the
  // devices already trust.
  const auto mgmt_pki = testing_turn::make_test_pki({"localhost"}, {host});
  const auto rendezvous_pki = testing_turn::make_test_pki({"localhost"}, {host});
  std::unique_ptr<mgmt_test::FakeManagement> mgmt;
  std::unique_ptr<rendezvous_test::FakeRendezvous> rendezvous;
  int mgmt_port = 0;
  int rendezvous_port = 0;
  // Set while the management service is being taken down, so its live streams end.
  std::atomic<bool> mgmt_down{false};
  std::unique_ptr<Organisation> organisation;
  // The identity provider, when the configuration has one, and the check of its tokens.
  std::unique_ptr<support::idp::OidcIdp> idp;
  std::optional<TokenVerifier> token_verifier;
  // Sign-in sessions (account and provider session) that proved their second factor.
  std::mutex proven_lock;
  std::set<std::string> proven;
  auto check_token = [&](const std::string& token) -> tl::expected<VerifiedIdentity, std::string> {
    if (!token_verifier) return tl::unexpected(std::string("this organisation has no identity provider"));
    return token_verifier->verify(token, std::chrono::system_clock::now());
  };

  auto start_rendezvous = [&]() -> bool {
    try {
      rendezvous = std::make_unique<rendezvous_test::FakeRendezvous>(
          rendezvous_test::ServerOptions{host, rendezvous_port, {"localhost"}, {host}, rendezvous_pki});
    } catch (const std::exception&) {
      spdlog::error("devnet: the rendezvous service could not listen on {}:{}", host, rendezvous_port);
      return false;
    }
    rendezvous_port = rendezvous->port();
    return true;
  };
  auto start_management = [&]() -> bool {
    mgmt_down = false;
    try {
      mgmt = std::make_unique<mgmt_test::FakeManagement>(
          mgmt_test::ServerOptions{host, mgmt_port, {"localhost"}, {host}, mgmt_pki});
    } catch (const std::exception&) {
      spdlog::error("devnet: the management service could not listen on {}:{}", host, mgmt_port);
      return false;
    }
    mgmt_port = mgmt->port();
    mgmt->on("Authenticate", [&](mgmt_test::Exchange& exchange) {
      control::v1::AuthenticateRequest request;
      if (!request.ParseFromString(exchange.plaintext)) {
        return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "request does not parse");
      }
      control::v1::AuthenticateResponse reply;
      // A sign-in by SSO registers only with a token the identity provider really issued; the
      // device it registers is the account's, enrolled with that device's setup key.
      std::string account;
      const bool by_sso = !request.identity_token().empty();
      if (by_sso) {
        auto identity = check_token(request.identity_token());
        sodium_memzero(request.mutable_identity_token()->data(), request.identity_token().size());
        request.clear_identity_token();
        if (!identity) {
          spdlog::info("devnet: SSO sign-in refused: {}", identity.error());
          return mgmt_test::refusal(grpc::StatusCode::PERMISSION_DENIED,
                                    "the sign-in token is not valid: " + identity.error(),
                                    "TOKEN_INVALID", "devnet.orvane");
        }
        const auto config = organisation->config();
        // The organisation the sign-in is for; a request that names none means the first.
        const std::string tenant =
            request.account_id().empty() ? std::string(kFirstOrganisationId) : request.account_id();
        const auto* tenant_name = config->organisation_name(tenant);
        if (tenant_name == nullptr) {
          spdlog::info("devnet: SSO sign-in of account {} refused: no such organisation",
                       shown(identity->subject));
          return mgmt_test::refusal(grpc::StatusCode::PERMISSION_DENIED,
                                    "the account " + shown(identity->subject) +
                                        " has no such organisation",
                                    "TENANT_NOT_FOUND", "devnet.orvane");
        }
        const auto* device =
            device_for_account(*config, identity->subject, tenant, request,
                               organisation->device_of(exchange.sender_key), organisation->registered());
        if (device == nullptr) {
          spdlog::info("devnet: SSO sign-in of account {} refused: no device of its own",
                       shown(identity->subject));
          return mgmt_test::refusal(grpc::StatusCode::PERMISSION_DENIED,
                                    "the account " + shown(identity->subject) +
                                        " has no device in " + *tenant_name,
                                    "USER_NOT_ALLOWED", "devnet.orvane");
        }
        if (config->identity_provider && config->identity_provider->totp_of(identity->subject)) {
          std::lock_guard lock(proven_lock);
          if (!proven.count(identity->subject + "\n" + identity->session)) {
            spdlog::info("devnet: SSO sign-in of account {} held for its second factor",
                         shown(identity->subject));
            return mgmt_test::refusal(grpc::StatusCode::PERMISSION_DENIED,
                                      "this organisation requires a second factor",
                                      "TENANT_MFA_REQUIRED", "control.orvane.net");
          }
        }
        account = identity->subject;
        request.set_enrollment_key(std::string(config->setup_key(device->setup_key)->key.reveal()));
        request.mutable_device_info()->set_device_name(device->name);
      }
      auto refused = organisation->authenticate(request, exchange.sender_key, reply);
      if (!request.enrollment_key().empty()) {
        sodium_memzero(request.mutable_enrollment_key()->data(), request.enrollment_key().size());
      }
      if (!refused) {
        // A device that signs in by SSO is its account's: every login says whose.
        const auto config = organisation->config();
        const auto name = organisation->device_of(exchange.sender_key);
        const auto* device = name ? config->device(*name) : nullptr;
        if (account.empty() && device) account = device->user;
        if (!account.empty()) reply.set_user_principal_id(account);
        if (by_sso && device) {
          spdlog::info("devnet: {} signed in by SSO as {}", device->name, shown(account));
        }
      }
      if (refused) {
        spdlog::info("devnet: login refused: {}", refused->message);
        return mgmt_test::refusal(grpc::StatusCode::PERMISSION_DENIED, refused->message,
                                  refused->reason, "devnet.orvane");
      }
      spdlog::info("devnet: {} logged in",
                   organisation->device_of(exchange.sender_key).value_or("?"));
      exchange.reply(reply);
      return grpc::Status::OK;
    });
    // The organisations a signed-in account may choose from: the first is open to every account
    // of its identity provider (a device is still needed to register), a further one to the
    // accounts with a device there.
    mgmt->on("ListTenants", [&](mgmt_test::Exchange& exchange) {
      pb::ListMyTenantsRequest request;
      if (!request.ParseFromString(exchange.plaintext)) {
        return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "request does not parse");
      }
      auto identity = check_token(request.identity_token());
      sodium_memzero(request.mutable_identity_token()->data(), request.identity_token().size());
      if (!identity) {
        spdlog::info("devnet: organisation listing refused: {}", identity.error());
        return grpc::Status(grpc::StatusCode::UNAUTHENTICATED,
                            "the sign-in token is not valid: " + identity.error());
      }
      pb::ListMyTenantsResponse reply;
      const auto config = organisation->config();
      auto* tenant = reply.add_tenants();
      tenant->set_tenant_id(std::string(kFirstOrganisationId));
      tenant->set_name(config->organisation);
      // A further organisation is listed to the accounts with a device there.
      for (const auto& other : config->other_organisations) {
        const bool member = std::any_of(config->devices.begin(), config->devices.end(), [&](const Device& d) {
          return d.organisation == other.id && !d.user.empty() && d.user == identity->subject;
        });
        if (!member) continue;
        auto* more = reply.add_tenants();
        more->set_tenant_id(other.id);
        more->set_name(other.name);
      }
      reply.set_user_principal_id(identity->subject);
      exchange.reply(reply);
      return grpc::Status::OK;
    });
    // The second factor: an account the organisation demands one of lists its authenticator
    // app and proves it with the current code, for the sign-in session of its token.
    mgmt->on("ListSecondFactors", [&](mgmt_test::Exchange& exchange) {
      pb::ListSecondFactorsRequest request;
      if (!request.ParseFromString(exchange.plaintext)) {
        return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "request does not parse");
      }
      auto identity = check_token(request.identity_token());
      sodium_memzero(request.mutable_identity_token()->data(), request.identity_token().size());
      if (!identity) {
        return mgmt_test::refusal(grpc::StatusCode::UNAUTHENTICATED, "the sign-in token is not valid",
                                  "SECOND_FACTOR_SESSION_INVALID", "control.orvane.net");
      }
      pb::ListSecondFactorsResponse reply;
      const auto config = organisation->config();
      if (config->identity_provider && config->identity_provider->totp_of(identity->subject)) {
        reply.add_factors(pb::SECOND_FACTOR_METHOD_TOTP);
        reply.add_allowed_methods(pb::SECOND_FACTOR_METHOD_TOTP);
      }
      exchange.reply(reply);
      return grpc::Status::OK;
    });
    mgmt->on("ProveSecondFactor", [&](mgmt_test::Exchange& exchange) {
      pb::ProveSecondFactorRequest request;
      if (!request.ParseFromString(exchange.plaintext)) {
        return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "request does not parse");
      }
      auto identity = check_token(request.identity_token());
      std::string code = request.code();
      sodium_memzero(request.mutable_identity_token()->data(), request.identity_token().size());
      sodium_memzero(request.mutable_code()->data(), request.code().size());
      if (!identity) {
        return mgmt_test::refusal(grpc::StatusCode::UNAUTHENTICATED, "the sign-in token is not valid",
                                  "SECOND_FACTOR_SESSION_INVALID", "control.orvane.net");
      }
      const auto config = organisation->config();
      const auto* seed =
          config->identity_provider ? config->identity_provider->totp_of(identity->subject) : nullptr;
      if (!seed || request.method() != pb::SECOND_FACTOR_METHOD_TOTP) {
        return mgmt_test::refusal(grpc::StatusCode::FAILED_PRECONDITION,
                                  "no such second factor for this account",
                                  "SECOND_FACTOR_METHOD_UNAVAILABLE", "control.orvane.net");
      }
      const bool matches = code.size() <= 16 && mgmt_test::totp_matches(seed->reveal(), code);
      sodium_memzero(code.data(), code.size());
      if (!matches) {
        spdlog::info("devnet: second factor of account {} refused", shown(identity->subject));
        return mgmt_test::refusal(grpc::StatusCode::INVALID_ARGUMENT,
                                  "the second factor code was not accepted",
                                  "SECOND_FACTOR_CODE_INVALID", "control.orvane.net");
      }
      {
        std::lock_guard lock(proven_lock);
        proven.insert(identity->subject + "\n" + identity->session);
      }
      spdlog::info("devnet: account {} proved its second factor", shown(identity->subject));
      exchange.reply(pb::ProveSecondFactorResponse());
      return grpc::Status::OK;
    });
    // The SSO flows this organisation offers, pointing at the kit's identity provider.
    auto idp_settings = [&](SsoFlow flow, pb::IdpClientSettings& s) -> bool {
      const auto config = organisation->config();
      if (!idp || !config->identity_provider || !config->identity_provider->offers(flow)) return false;
      const auto& provider = *config->identity_provider;
      s.set_oauth_client_id(provider.client_id);
      s.set_token_audience(provider.client_id);
      s.set_token_url(idp->token_endpoint());
      s.set_requested_scopes("openid email");
      s.set_prefer_id_token(true);
      if (flow == SsoFlow::pkce) {
        s.set_authorize_url(idp->authorization_endpoint());
        s.add_callback_urls("http://127.0.0.1:" + std::to_string(provider.redirect_port) + "/callback");
      } else {
        s.set_device_code_url(idp->device_endpoint());
      }
      return true;
    };
    mgmt->on("GetBrowserLoginConfig", [idp_settings](mgmt_test::Exchange& exchange) {
      pb::BrowserLoginConfig reply;
      if (!idp_settings(SsoFlow::pkce, *reply.mutable_client_settings())) {
        return grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "no browser sign-in here");
      }
      exchange.reply(reply);
      return grpc::Status::OK;
    });
    mgmt->on("GetDeviceCodeConfig", [idp_settings](mgmt_test::Exchange& exchange) {
      pb::DeviceCodeConfig reply;
      if (!idp_settings(SsoFlow::device, *reply.mutable_client_settings())) {
        return grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "no device sign-in here");
      }
      exchange.reply(reply);
      return grpc::Status::OK;
    });
    mgmt->set_subscribe_feed([&](const mgmt_test::Exchange& request, const auto& send,
                                 const auto& cancelled) {
      const auto name = organisation->device_of(request.sender_key);
      if (!name) {
        return mgmt_test::refusal(grpc::StatusCode::PERMISSION_DENIED,
                                  "this device is not registered", "DEVICE_NOT_REGISTERED",
                                  "devnet.orvane");
      }
      spdlog::info("devnet: {} subscribed", *name);
      organisation->set_online(request.sender_key, true);
      std::uint64_t sent = 0;
      while (!cancelled() && !stop.load() && !mgmt_down.load()) {
        const auto now = organisation->revision();
        if (now != sent) {
          if (!organisation->device_of(request.sender_key)) break;  // enrolled again, or removed
          if (!send(organisation->map_for(*name))) break;
          sent = now;
        }
        organisation->wait_change(sent, std::chrono::milliseconds(100));
      }
      organisation->set_online(request.sender_key, false);
      spdlog::info("devnet: {} left", *name);
      return stop.load() || mgmt_down.load()
                 ? grpc::Status(grpc::StatusCode::UNAVAILABLE, "shutting down")
                 : grpc::Status::OK;
    });
    return true;
  };
  auto stop_management = [&] {
    mgmt_down = true;
    mgmt.reset();
  };

  if (!start_rendezvous()) return 1;
  std::unique_ptr<testing_turn::Coturn> coturn;
  if (options.turn) {
    testing_turn::CoturnOptions turn_options;
    turn_options.user = initial.turn_user;
    turn_options.password = std::string(initial.turn_password.reveal());
    turn_options.listening_ip = host;
    coturn = testing_turn::Coturn::start(turn_options, testing_turn::make_test_pki({"localhost"}, {host}));
    if (!coturn) {
      spdlog::error("devnet: coturn did not come up (is turnserver installed?)");
      return 1;
    }
  }
  // The relay speaks TLS with a certificate for the services' address and admits only tokens
  // signed with the configured relay secret; the management service hands each device a token
  // issued with it, never the secret itself.
  const auto relay_pki = testing_turn::make_test_pki({}, {host});
  const std::string relay_secret(initial.relay_token.reveal());
  const std::vector<std::uint8_t> relay_key(relay_secret.begin(), relay_secret.end());
  std::unique_ptr<relay_client::FakeRelayServer> relay;
  std::uint16_t relay_port = 0;
  std::string relay_instance = options.relay_instance;
  auto start_relay = [&]() -> bool {
    std::optional<std::string> instance;
    if (!relay_instance.empty()) instance = relay_instance_url(relay_instance);
    try {
      relay = relay_client::FakeRelayServer::start_tls({relay_pki.cert_pem, relay_pki.key_pem},
                                                        host, relay_port, std::move(instance));
    } catch (const std::exception&) {
      spdlog::error("devnet: the relay server could not listen on {}:{}", host, relay_port);
      return false;
    }
    relay->require_token_key(relay_key);
    relay_port = relay->port();
    return true;
  };
  if (options.relay && !start_relay()) return 1;
  bool coturn_up = coturn != nullptr;

  ServiceAddresses addresses;
  addresses.host = host;
  addresses.rendezvous_port = rendezvous_port;
  addresses.turn_port = coturn ? coturn->port() : 0;
  addresses.relay_port = relay ? relay_port : 0;
  if (relay) {
    // Long enough for any run of the kit: a device that reconnects later still presents it.
    auto token = relay_client::auth::generate_mgmt_token(relay_key, std::chrono::hours(24),
                                                         *::async::SystemClock::shared());
    if (!token) {
      spdlog::error("devnet: the relay token could not be issued: {}", token.error().message());
      return 1;
    }
    addresses.relay_auth_payload = std::string(token->payload.reveal());
    addresses.relay_auth_signature = token->signature_b64;
  }
  addresses.rendezvous_token.assign(random_token());
  if (initial.identity_provider) {
    // A real OpenID provider on the services' address, signing with a key of its own that the
    // management service checks every SSO sign-in against.
    const auto& provider = *initial.identity_provider;
    support::idp::OidcIdp::Options idp_options;
    idp_options.host = host;
    idp_options.accounts = provider.users;
    idp_options.own_key = true;
    idp_options.session_ids = true;
    auto started = support::idp::OidcIdp::start(
        {{provider.client_id, "", {"http://127.0.0.1/callback"}}}, idp_options);
    if (!started) {
      spdlog::error("devnet: the identity provider did not start: {}", started.error());
      return 1;
    }
    idp = std::move(*started);
    auto verifier = TokenVerifier::make(idp->jwks(), idp->base_url(), provider.client_id);
    if (!verifier) {
      spdlog::error("devnet: the identity provider's keys are unusable: {}", verifier.error());
      return 1;
    }
    token_verifier.emplace(std::move(*verifier));
  }
  organisation = std::make_unique<Organisation>(initial, std::move(addresses));
  if (options.map_only_peers != 0) organisation->set_map_only_peers(options.map_only_peers);
  // Last, so no login arrives before the organisation exists.
  if (!start_management()) return 1;

  // The devices trust the services' throw-away CAs.
  const auto ca_path = options.state_dir / "ca.pem";
  json services;
  services["management_url"] = "https://" + host + ":" + std::to_string(mgmt_port);
  services["rendezvous"] = host + ":" + std::to_string(rendezvous_port);
  services["turn_port"] = coturn ? coturn->port() : 0;
  services["turn_tls_port"] = coturn ? coturn->tls_port() : 0;
  services["relay_url"] = relay ? relay->dial_url() : "";
  services["identity_provider"] = idp ? idp->base_url() : "";
  services["pid"] = ::getpid();
  if (auto ok = files::write_atomic(ca_path, mgmt_pki.ca_pem + rendezvous_pki.ca_pem + relay_pki.ca_pem +
                                                   (idp ? idp->ca_pem() : std::string()), 0600); !ok ||
      !files::write_atomic(options.state_dir / "services.json", services.dump(1), 0600)) {
    spdlog::error("devnet: cannot write to the state folder");
    return 1;
  }

  // The control FIFO, the caller's only. Our own writer keeps it from reporting a hang-up each
  // time a sender closes.
  const auto control_path = options.state_dir / "control";
  std::error_code ignored;
  std::filesystem::remove(control_path, ignored);
  if (::mkfifo(control_path.c_str(), 0600) != 0) {
    spdlog::error("devnet: cannot make the control FIFO in the state folder");
    return 1;
  }
  Fd control_in{::open(control_path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)};
  Fd control_keep{::open(control_path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)};
  if (control_in.fd < 0 || control_keep.fd < 0) {
    spdlog::error("devnet: cannot open the control FIFO");
    return 1;
  }

  spdlog::info("devnet: services up on {} (management {}, rendezvous {}, coturn {}, relay {})",
               host, mgmt_port, rendezvous_port, coturn ? coturn->port() : 0,
               relay_port);
  std::printf("ready\n");
  std::fflush(stdout);

  auto run_command = [&](const std::string& line) -> std::optional<std::string> {
    if (line == "reload") {
      if (options.config_path.empty()) return "no configuration file to re-read";
      auto next = load_config(options.config_path);
      if (!next) return next.error();
      const auto current = organisation->config();
      // What the running services were started with cannot follow a reload.
      if (next->listen != current->listen) return "\"listen\" changed: restart the services";
      if (next->turn_user != current->turn_user || next->turn_password != current->turn_password) {
        return "the TURN credentials changed: restart the services";
      }
      // The provider's client and accounts are fixed when it starts; its flows may change.
      const auto& was = current->identity_provider;
      const auto& now = next->identity_provider;
      if (was.has_value() != now.has_value() ||
          (was && (was->client_id != now->client_id || was->users != now->users))) {
        return "the identity provider's client or accounts changed: restart the services";
      }
      organisation->replace_config(std::move(*next));
      return std::nullopt;
    }
    if (line == "management down") {
      if (mgmt) stop_management();
      return std::nullopt;
    }
    if (line == "management up") {
      if (!mgmt && !start_management()) return "the management service did not start";
      return std::nullopt;
    }
    if (line == "rendezvous down") {
      rendezvous.reset();
      return std::nullopt;
    }
    if (line == "rendezvous up") {
      if (!rendezvous && !start_rendezvous()) return "the rendezvous service did not start";
      return std::nullopt;
    }
    if (line == "relay down") {
      // Its clients see their connections end, as when a relay server goes away.
      if (relay) relay->stop();
      relay.reset();
      return std::nullopt;
    }
    if (line == "relay up") {
      if (!options.relay) return "the services run without a relay (--no-relay)";
      if (!relay && !start_relay()) return "the relay server did not start";
      return std::nullopt;
    }
    if (line.starts_with(kRelayUpAs)) {
      if (!options.relay) return "the services run without a relay (--no-relay)";
      if (relay) return "the relay server is up (take it down first)";
      relay_instance = line.substr(kRelayUpAs.size());
      if (!start_relay()) return "the relay server did not start";
      return std::nullopt;
    }
    if (line == "coturn down") {
      if (!coturn) return "the services run without coturn (--no-turn)";
      coturn->kill();
      coturn_up = false;
      return std::nullopt;
    }
    if (line == "coturn up") {
      if (!coturn) return "the services run without coturn (--no-turn)";
      // A fresh server on the same ports with the same certificate: allocations are forgotten.
      if (!coturn_up && !coturn->restart()) return "coturn did not come back";
      coturn_up = true;
      return std::nullopt;
    }
    return "unknown command";
  };

  auto registered_path = options.state_dir / "registered.json";
  std::uint64_t written = 0;
  std::string pending;
  while (!stop.load()) {
    pollfd p{control_in.fd, POLLIN, 0};
    if (::poll(&p, 1, 100) > 0 && (p.revents & POLLIN)) {
      char buffer[512];
      const auto n = ::read(control_in.fd, buffer, sizeof buffer);
      if (n > 0) pending.append(buffer, static_cast<std::size_t>(n));
      for (auto eol = pending.find('\n'); eol != std::string::npos; eol = pending.find('\n')) {
        const std::string line = pending.substr(0, eol);
        pending.erase(0, eol + 1);
        if (!is_control_command(line)) {
          std::printf("control: (unknown command): failed: unknown command\n");
        } else if (auto failed = run_command(line)) {
          spdlog::warn("devnet: control \"{}\" failed: {}", line, *failed);
          std::printf("control: %s: failed: %s\n", line.c_str(), failed->c_str());
        } else {
          spdlog::info("devnet: control \"{}\" done", line);
          std::printf("control: %s: done\n", line.c_str());
        }
        std::fflush(stdout);
      }
      // A line longer than any command is noise: drop it rather than grow.
      if (pending.size() > kMaxControlLine) pending.clear();
    }
    const auto now = organisation->revision();
    if (now != written) {
      json doc = organisation->registered();
      (void)files::write_atomic(registered_path, doc.dump(1), 0600);
      written = now;
    }
  }
  spdlog::info("devnet: stopping the services");
  if (relay) relay->stop();
  coturn.reset();
  rendezvous.reset();
  mgmt_down = true;
  mgmt.reset();
  idp.reset();
  std::filesystem::remove(control_path, ignored);
  std::filesystem::remove(options.state_dir / "services.json", ignored);
  return 0;
}

}  // namespace orvane::devnet
