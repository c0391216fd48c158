// Real identity-provider peers for the sign-in tests, each a Node process on 127.0.0.1 with a
// throw-away CA: npm oidc-provider (the browser and device grants, refresh tokens) and a scripted
// HTTPS peer (odd replies, recorded requests). Start them from the test's own thread: a child
// dies with the thread that started it.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"

namespace support::idp {

inline constexpr std::string_view kOidcProviderVersion = "9.13.3";

// A CA and a certificate for 127.0.0.1, ::1 and "localhost", written to a private folder.
class TestTls {
 public:
  TestTls();
  // For these addresses besides 127.0.0.1, ::1 and "localhost".
  explicit TestTls(const std::vector<std::string>& extra_ips);
  const std::string& ca_pem() const { return ca_pem_; }
  std::filesystem::path cert() const { return dir_ / "cert.pem"; }
  std::filesystem::path key() const { return dir_ / "key.pem"; }
  std::filesystem::path ca() const { return dir_ / "ca.pem"; }

 private:
  TempDir dir_{"orvane-idp-tls"};
  std::string ca_pem_;
};

class OidcIdp {
 public:
  struct Client {
    std::string client_id;
    std::string client_secret;  // empty: a public client
    std::vector<std::string> redirect_uris;
    // Redirects are taken only as registered, port and all (a "web" client); else a loopback
    // redirect may name any port, as for native applications.
    bool exact_ports = false;
  };

  struct Options {
    std::string host = "127.0.0.1";     // where it listens (an IPv4 literal); also the issuer's
    std::vector<std::string> accounts;  // non-empty: only these sign in, the first by default
    bool own_key = false;               // sign with a fresh key whose public set `jwks()` gives
    bool session_ids = false;           // an approved device code's tokens carry a "sid"
  };

  // Installs the pinned oidc-provider (once per build tree) and starts it.
  static tl::expected<std::unique_ptr<OidcIdp>, std::string> start(std::vector<Client> clients);
  static tl::expected<std::unique_ptr<OidcIdp>, std::string> start(std::vector<Client> clients,
                                                                   const Options& options);
  ~OidcIdp();

  std::string base_url() const { return "https://" + host_ + ":" + std::to_string(port_); }
  // The issuer's public signing keys (a JSON Web Key Set), with `own_key`; else empty.
  const std::string& jwks() const { return jwks_; }
  // The process, for a caller that must know it still runs.
  bool running() { return child_ && child_->running(); }
  std::string authorization_endpoint() const { return base_url() + "/auth"; }
  std::string token_endpoint() const { return base_url() + "/token"; }
  std::string device_endpoint() const { return base_url() + "/device/auth"; }
  const std::string& ca_pem() const { return tls().ca_pem(); }
  const std::vector<Client>& clients() const { return clients_; }

  // Test endpoints: settle a pending device code, revoke a refresh token.
  bool approve_device(std::string_view user_code) const;
  bool deny_device(std::string_view user_code) const;
  bool expire_device(std::string_view user_code) const;
  bool revoke_refresh(std::string_view refresh_token) const;

  // Plays the browser: follows redirects with a cookie jar and gives the last page's body.
  CommandResult browse(const std::string& url) const;
  // Follows redirects one by one until one points at `stop_prefix` and gives that URL (none
  // when the chain ends elsewhere), without requesting it.
  std::optional<std::string> redirect_walk(std::string url, std::string_view stop_prefix) const;

 private:
  OidcIdp() = default;
  bool post_test(std::string_view path, std::string_view field, std::string_view value) const;
  std::optional<TestTls> tls_store_;
  const TestTls& tls() const { return *tls_store_; }
  TempDir jar_{"orvane-idp-jar"};
  std::vector<Client> clients_;
  std::optional<Child> child_;
  std::string host_ = "127.0.0.1";
  std::string jwks_;
  int port_ = 0;
};

class ScriptedHttps {
 public:
  struct Reply {
    int status = 200;
    std::string body;
    bool silent = false;  // never answer
  };

  // On 127.0.0.1, or on `host` ("::1").
  static tl::expected<std::unique_ptr<ScriptedHttps>, std::string> start(
      std::string host = "127.0.0.1");
  ~ScriptedHttps();

  int port() const { return port_; }
  std::string url(std::string_view path) const {
    const std::string host = host_.find(':') == std::string::npos ? host_ : "[" + host_ + "]";
    return "https://" + host + ":" + std::to_string(port_) + std::string(path);
  }
  const std::string& ca_pem() const { return tls_.ca_pem(); }

  // Requests to `path` take these replies in order, the last one repeating.
  bool script(std::string_view path, const std::vector<Reply>& replies) const;
  // The requests `path` received since it was scripted, as received.
  std::vector<std::string> requests(std::string_view path) const;

 private:
  ScriptedHttps() = default;
  std::string host_;
  TestTls tls_;
  std::optional<Child> child_;
  int port_ = 0;
};

// The port a Node peer announced with "LISTENING <port>", waiting at most `limit`.
std::optional<int> wait_listening(Child& child, std::chrono::milliseconds limit = 60s);

}  // namespace support::idp
