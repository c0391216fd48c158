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

#include <spdlog/spdlog.h>
#include <nlohmann/json.hpp>

#include "cmd/devnet/idp.h"
#include "cmd/devnet/management_handlers.h"
#include "cmd/devnet/organisation.h"
#include "core/relay_client/auth.h"
#include "core/relay_client/fake_relay_server.h"
#include "lib/async/clock.h"
#include "lib/files/files.h"
#include "tests/support/idp/idp_peers.h"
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

constexpr std::size_t kMaxControlLine = 256;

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
constexpr std::chrono::seconds kRelayHealthInterval{20};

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
  struct stat st {};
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

namespace {

std::vector<std::uint8_t> bytes_of(const secret::String& text) {
  const auto view = text.reveal();
  return {view.begin(), view.end()};
}

// The kit's services and what they share, from their start to their ordered stop.
class Services {
 public:
  Services(const Config& initial, const ServeOptions& options, const std::atomic<bool>& stop)
      : options_(options),
        stop_(stop),
        host_(initial.listen),
        mgmt_pki_(testing_turn::make_test_pki({"localhost"}, {host_})),
        rendezvous_pki_(testing_turn::make_test_pki({"localhost"}, {host_})),
        relay_pki_(testing_turn::make_test_pki({}, {host_})),
        relay_key_(bytes_of(initial.relay_token)),
        relay_instance_(options.relay_instance) {}

  ~Services() { stop_services(); }

  // Every service in order, the management service last so no login arrives before the
  // organisation exists; then the state files and the control FIFO. False once one failed (the
  // failure is logged).
  bool start(const Config& initial) {
    if (!start_rendezvous()) return false;
    if (options_.turn && !start_coturn(initial)) return false;
    if (options_.relay && !start_relay()) return false;
    coturn_up_ = coturn_ != nullptr;
    auto addresses = service_addresses();
    if (!addresses) return false;
    if (initial.identity_provider && !start_identity_provider(*initial.identity_provider)) {
      return false;
    }
    organisation_ = std::make_unique<Organisation>(initial, std::move(*addresses));
    if (options_.map_only_peers != 0) organisation_->set_map_only_peers(options_.map_only_peers);
    handlers_.emplace(*organisation_, idp_.get(), token_verifier_ ? &*token_verifier_ : nullptr,
                      stop_, mgmt_down_);
    if (!start_management()) return false;
    if (!write_state_files()) return false;
    return open_control_fifo();
  }

  void announce_ready() const {
    spdlog::info("devnet: services up on {} (management {}, rendezvous {}, coturn {}, relay {})",
                 host_, mgmt_port_, rendezvous_port_, coturn_ ? coturn_->port() : 0, relay_port_);
    std::printf("ready\n");
    std::fflush(stdout);
  }

  // Control commands, the presence timer and the registered devices' file, until the stop flag
  // is set. Each turn waits at most a tenth of a second for a command.
  void run_until_stop() {
    const auto registered_path = options_.state_dir / "registered.json";
    std::uint64_t written = 0;
    while (!stop_.load()) {
      read_control_lines();
      for (const auto& device : organisation_->expire_presence()) {
        spdlog::info("devnet: {} offline: no map stream for {} s", device, kPresenceGrace.count());
      }
      const auto now = organisation_->revision();
      if (now != written) {
        json doc = organisation_->registered();
        (void)files::write_atomic(registered_path, doc.dump(1), 0600);
        written = now;
      }
    }
  }

  // The orderly end: every service down, then the files that say the services run.
  void stop_and_clean_up() {
    spdlog::info("devnet: stopping the services");
    stop_services();
    std::error_code ignored;
    std::filesystem::remove(control_path(), ignored);
    std::filesystem::remove(options_.state_dir / "services.json", ignored);
  }

 private:
  std::filesystem::path control_path() const { return options_.state_dir / "control"; }

  void stop_services() {
    if (relay_) relay_->stop();
    relay_.reset();
    coturn_.reset();
    rendezvous_.reset();
    mgmt_down_ = true;
    mgmt_.reset();
    idp_.reset();
  }

  bool start_rendezvous() {
    try {
      rendezvous_ =
          std::make_unique<rendezvous_test::FakeRendezvous>(rendezvous_test::ServerOptions{
              host_, rendezvous_port_, {"localhost"}, {host_}, rendezvous_pki_});
    } catch (const std::exception&) {
      spdlog::error("devnet: the rendezvous service could not listen on {}:{}", host_,
                    rendezvous_port_);
      return false;
    }
    rendezvous_port_ = rendezvous_->port();
    return true;
  }

  bool start_management() {
    mgmt_down_ = false;
    try {
      mgmt_ = std::make_unique<mgmt_test::FakeManagement>(
          mgmt_test::ServerOptions{host_, mgmt_port_, {"localhost"}, {host_}, mgmt_pki_});
    } catch (const std::exception&) {
      spdlog::error("devnet: the management service could not listen on {}:{}", host_, mgmt_port_);
      return false;
    }
    mgmt_port_ = mgmt_->port();
    handlers_->install(*mgmt_);
    organisation_->set_serving(true);
    return true;
  }

  // Its live streams end first.
  void stop_management() {
    mgmt_down_ = true;
    organisation_->set_serving(false);
    mgmt_.reset();
  }

  bool start_coturn(const Config& initial) {
    testing_turn::CoturnOptions turn_options;
    turn_options.user = initial.turn_user;
    turn_options.password = std::string(initial.turn_password.reveal());
    turn_options.listening_ip = host_;
    coturn_ = testing_turn::Coturn::start(turn_options,
                                          testing_turn::make_test_pki({"localhost"}, {host_}));
    if (!coturn_) {
      spdlog::error("devnet: coturn did not come up (is turnserver installed?)");
      return false;
    }
    return true;
  }

  // The relay speaks TLS with a certificate for the services' address and admits only tokens
  // signed with the configured relay secret; the management service hands each device a token
  // issued with it, never the secret itself. It checks its clients' health at a relay server's
  // pace, well inside the 35 s of silence after which a device counts the server lost, rather
  // than at the in-process server's 2 s, which would wake every connected device's relay thread
  // for nothing.
  bool start_relay() {
    std::optional<std::string> instance;
    if (!relay_instance_.empty()) instance = relay_instance_url(relay_instance_);
    try {
      relay_ = relay_client::FakeRelayServer::start_tls({relay_pki_.cert_pem, relay_pki_.key_pem},
                                                        host_, relay_port_, std::move(instance),
                                                        kRelayHealthInterval);
    } catch (const std::exception&) {
      spdlog::error("devnet: the relay server could not listen on {}:{}", host_, relay_port_);
      return false;
    }
    relay_->require_token_key(relay_key_);
    relay_port_ = relay_->port();
    return true;
  }

  // Where the devices reach the services, with the relay token they present.
  std::optional<ServiceAddresses> service_addresses() const {
    ServiceAddresses addresses;
    addresses.host = host_;
    addresses.rendezvous_port = rendezvous_port_;
    addresses.turn_port = coturn_ ? coturn_->port() : 0;
    addresses.relay_port = relay_ ? relay_port_ : 0;
    if (relay_) {
      // Long enough for any run of the kit: a device that reconnects later still presents it.
      auto token = relay_client::auth::generate_mgmt_token(relay_key_, std::chrono::hours(24),
                                                           *::async::SystemClock::shared());
      if (!token) {
        spdlog::error("devnet: the relay token could not be issued: {}", token.error().message());
        return std::nullopt;
      }
      addresses.relay_auth_payload = std::string(token->payload.reveal());
      addresses.relay_auth_signature = token->signature_b64;
    }
    addresses.rendezvous_token.assign(random_token());
    return addresses;
  }

  // A real OpenID provider on the services' address, signing with a key of its own that the
  // management service checks every SSO sign-in against.
  bool start_identity_provider(const IdentityProvider& provider) {
    support::idp::OidcIdp::Options idp_options;
    idp_options.host = host_;
    idp_options.accounts = provider.users;
    idp_options.own_key = true;
    idp_options.session_ids = true;
    auto started = support::idp::OidcIdp::start(
        {{provider.client_id, "", {"http://127.0.0.1/callback"}}}, idp_options);
    if (!started) {
      spdlog::error("devnet: the identity provider did not start: {}", started.error());
      return false;
    }
    idp_ = std::move(*started);
    auto verifier = TokenVerifier::make(idp_->jwks(), idp_->base_url(), provider.client_id);
    if (!verifier) {
      spdlog::error("devnet: the identity provider's keys are unusable: {}", verifier.error());
      return false;
    }
    token_verifier_.emplace(std::move(*verifier));
    return true;
  }

  // The services' endpoints, and the throw-away CAs the devices trust.
  bool write_state_files() const {
    const auto ca_path = options_.state_dir / "ca.pem";
    json services;
    services["management_url"] = "https://" + host_ + ":" + std::to_string(mgmt_port_);
    services["rendezvous"] = host_ + ":" + std::to_string(rendezvous_port_);
    services["turn_port"] = coturn_ ? coturn_->port() : 0;
    services["turn_tls_port"] = coturn_ ? coturn_->tls_port() : 0;
    services["relay_url"] = relay_ ? relay_->dial_url() : "";
    services["identity_provider"] = idp_ ? idp_->base_url() : "";
    services["pid"] = ::getpid();
    const auto cas = mgmt_pki_.ca_pem + rendezvous_pki_.ca_pem + relay_pki_.ca_pem +
                     (idp_ ? idp_->ca_pem() : std::string());
    if (auto ok = files::write_atomic(ca_path, cas, 0600);
        !ok || !files::write_atomic(options_.state_dir / "services.json", services.dump(1), 0600)) {
      spdlog::error("devnet: cannot write to the state folder");
      return false;
    }
    return true;
  }

  // The control FIFO, the caller's only. Our own writer keeps it from reporting a hang-up each
  // time a sender closes.
  bool open_control_fifo() {
    const auto path = control_path();
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
    if (::mkfifo(path.c_str(), 0600) != 0) {
      spdlog::error("devnet: cannot make the control FIFO in the state folder");
      return false;
    }
    control_in_.fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    control_keep_.fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (control_in_.fd < 0 || control_keep_.fd < 0) {
      spdlog::error("devnet: cannot open the control FIFO");
      return false;
    }
    return true;
  }

  // Waits a little for input on the FIFO and runs each whole line, answering on standard output.
  void read_control_lines() {
    pollfd p{control_in_.fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0 || !(p.revents & POLLIN)) return;
    char buffer[512];
    const auto n = ::read(control_in_.fd, buffer, sizeof buffer);
    if (n > 0) pending_.append(buffer, static_cast<std::size_t>(n));
    for (auto eol = pending_.find('\n'); eol != std::string::npos; eol = pending_.find('\n')) {
      const std::string line = pending_.substr(0, eol);
      pending_.erase(0, eol + 1);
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
    if (pending_.size() > kMaxControlLine) pending_.clear();
  }

  // Why the command failed, or nothing when it was done.
  std::optional<std::string> run_command(const std::string& line) {
    if (line == "reload") return reload();
    if (line == "management down") {
      if (mgmt_) stop_management();
      return std::nullopt;
    }
    if (line == "management up") {
      if (!mgmt_ && !start_management()) return "the management service did not start";
      return std::nullopt;
    }
    if (line == "rendezvous down") {
      rendezvous_.reset();
      return std::nullopt;
    }
    if (line == "rendezvous up") {
      if (!rendezvous_ && !start_rendezvous()) return "the rendezvous service did not start";
      return std::nullopt;
    }
    if (line == "relay down") {
      // Its clients see their connections end, as when a relay server goes away.
      if (relay_) relay_->stop();
      relay_.reset();
      return std::nullopt;
    }
    if (line == "relay up") {
      if (!options_.relay) return "the services run without a relay (--no-relay)";
      if (!relay_ && !start_relay()) return "the relay server did not start";
      return std::nullopt;
    }
    if (line.starts_with(kRelayUpAs)) {
      if (!options_.relay) return "the services run without a relay (--no-relay)";
      if (relay_) return "the relay server is up (take it down first)";
      relay_instance_ = line.substr(kRelayUpAs.size());
      if (!start_relay()) return "the relay server did not start";
      return std::nullopt;
    }
    if (line == "coturn down") {
      if (!coturn_) return "the services run without coturn (--no-turn)";
      coturn_->kill();
      coturn_up_ = false;
      return std::nullopt;
    }
    if (line == "coturn up") {
      if (!coturn_) return "the services run without coturn (--no-turn)";
      // A fresh server on the same ports with the same certificate: allocations are forgotten.
      if (!coturn_up_ && !coturn_->restart()) return "coturn did not come back";
      coturn_up_ = true;
      return std::nullopt;
    }
    return "unknown command";
  }

  // Re-reads the configuration file; every map follows it.
  std::optional<std::string> reload() {
    if (options_.config_path.empty()) return "no configuration file to re-read";
    auto next = load_config(options_.config_path);
    if (!next) return next.error();
    const auto current = organisation_->config();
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
    organisation_->replace_config(std::move(*next));
    return std::nullopt;
  }

  const ServeOptions& options_;
  const std::atomic<bool>& stop_;
  const std::string host_;
  // One certificate per service for the process's life, so a restarted service keeps what the
  // devices already trust.
  const testing_turn::TestPki mgmt_pki_;
  const testing_turn::TestPki rendezvous_pki_;
  const testing_turn::TestPki relay_pki_;
  const std::vector<std::uint8_t> relay_key_;
  int mgmt_port_ = 0;
  int rendezvous_port_ = 0;
  std::uint16_t relay_port_ = 0;
  std::string relay_instance_;
  bool coturn_up_ = false;
  // Set while the management service is being taken down, so its live streams end.
  std::atomic<bool> mgmt_down_{false};
  // The identity provider, when the configuration has one, and the check of its tokens.
  std::unique_ptr<support::idp::OidcIdp> idp_;
  std::optional<TokenVerifier> token_verifier_;
  std::unique_ptr<Organisation> organisation_;
  std::optional<ManagementHandlers> handlers_;
  std::unique_ptr<rendezvous_test::FakeRendezvous> rendezvous_;
  std::unique_ptr<testing_turn::Coturn> coturn_;
  std::unique_ptr<relay_client::FakeRelayServer> relay_;
  std::unique_ptr<mgmt_test::FakeManagement> mgmt_;
  Fd control_in_;
  Fd control_keep_;
  std::string pending_;
};

}  // namespace

int serve(const Config& initial, const ServeOptions& options, const std::atomic<bool>& stop) {
  if (sodium_init() < 0) return 1;
  Services services(initial, options, stop);
  if (!services.start(initial)) return 1;
  services.announce_ready();
  services.run_until_stop();
  services.stop_and_clean_up();
  return 0;
}

}  // namespace orvane::devnet
