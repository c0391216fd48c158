/*
 * Runs Node scripts as child processes that act as an OpenID Connect provider and a scripted HTTPS
 * server, and drives them with curl. Each start creates its certificate files before spawning,
 * passes their paths as arguments, and learns the port from the child's output. The later methods
 * send test commands over HTTPS, checking the peer against the test CA. The peer object owns its
 * child and kills it on destruction, which also covers a start that fails after the spawn.
 */
#include "tests/support/idp/idp_peers.h"

#include <algorithm>
#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "tests/support/npm/npm.h"
#include "tests/support/turn/test_pki.h"

namespace support::idp {

namespace {

std::string script_path(std::string_view name) {
  return std::string(ORVANE_IDP_SUPPORT_DIR) + "/" + std::string(name);
}

std::optional<std::string> node() { return find_program("node"); }

CommandResult curl(const std::vector<std::string>& args) {
  // curl's own limit of 30 seconds is shorter than the 40 given to run_command, so a stuck request
  // normally ends with curl's error.
  std::vector<std::string> argv = {"curl", "-sS", "--max-time", "30"};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_command(argv, {}, std::chrono::seconds(40));
}

}  // namespace

std::optional<int> wait_listening(Child& child, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    const auto out = child.output();
    if (auto at = out.find("LISTENING "); at != std::string::npos) {
      const auto end = out.find('\n', at);
      // Waits for the newline so that a half-written port is not taken. The tag is 10 characters
      // long, so "LISTENING 8443" followed by a newline gives 8443.
      if (end != std::string::npos) return std::stoi(out.substr(at + 10, end - at - 10));
    }
    // A child that has exited will not report a port, so there is no need to wait for the
    // deadline.
    if (!child.running()) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return std::nullopt;
}

TestTls::TestTls() : TestTls(std::vector<std::string>{}) {}

TestTls::TestTls(const std::vector<std::string>& extra_ips) {
  std::vector<std::string> ips = {"127.0.0.1", "::1"};
  for (const auto& ip : extra_ips) {
    // An address already in the list, such as a loopback host passed by the caller, is not added
    // twice.
    if (std::find(ips.begin(), ips.end(), ip) == ips.end()) ips.push_back(ip);
  }
  auto pki = testing_turn::make_test_pki({"localhost"}, ips);
  testing_turn::write_pki(pki, dir_.path());
  ca_pem_ = pki.ca_pem;
}

tl::expected<std::unique_ptr<OidcIdp>, std::string> OidcIdp::start(std::vector<Client> clients) {
  return start(std::move(clients), Options{});
}

tl::expected<std::unique_ptr<OidcIdp>, std::string> OidcIdp::start(std::vector<Client> clients,
                                                                   const Options& options) {
  auto installed = npm::install("oidc-provider", kOidcProviderVersion);
  if (!installed) return tl::unexpected(installed.error());
  const auto program = node();
  if (!program) return tl::unexpected(std::string("node is not installed"));
  nlohmann::json list = nlohmann::json::array();
  for (const auto& c : clients)
    list.push_back({{"client_id", c.client_id},
                    {"client_secret", c.client_secret},
                    {"redirect_uris", c.redirect_uris},
                    {"exact_ports", c.exact_ports}});
  std::unique_ptr<OidcIdp> idp(new OidcIdp());
  // The move must come after the loop above, which still reads clients to build the JSON.
  idp->clients_ = std::move(clients);
  idp->host_ = options.host;
  // The host goes into the certificate as an extra address, and the files must exist before the
  // child gets their paths.
  idp->tls_store_.emplace(std::vector<std::string>{options.host});
  const nlohmann::json extra = {
      {"host", options.host}, {"accounts", options.accounts}, {"own_key", options.own_key},
      {"session_ids", options.session_ids}};
  idp->child_.emplace(Child::spawn({*program, script_path("oidc_idp.mjs"),
                                    installed->modules.string(), idp->tls().cert().string(),
                                    idp->tls().key().string(), list.dump(), extra.dump()}));
  auto port = wait_listening(*idp->child_);
  if (!port) return tl::unexpected("oidc-provider did not start: " + idp->child_->output());
  idp->port_ = *port;
  if (options.own_key) {
    const auto out = idp->child_->output();
    const auto at = out.find("JWKS ");
    // A missing tag and a missing newline both leave end at npos, so one check covers them. The
    // output is read once, after the port is known, so the script has to print its keys by then.
    const auto end = at == std::string::npos ? at : out.find('\n', at);
    if (end == std::string::npos) return tl::unexpected(std::string("oidc-provider gave no keys"));
    idp->jwks_ = out.substr(at + 5, end - at - 5);
  }
  return idp;
}

OidcIdp::~OidcIdp() {
  // Empty when start gave up before spawning.
  if (child_) child_->kill();
}

bool OidcIdp::post_test(std::string_view path, std::string_view field,
                        std::string_view value) const {
  const nlohmann::json body = {{std::string(field), std::string(value)}};
  // The body is thrown away and -w prints the status code, so the output is just the code. Both
  // checks below are needed, because curl also exits with success on an answer such as 404.
  auto run = curl({"--cacert", tls().ca().string(), "-o", "/dev/null", "-w", "%{http_code}",
                   "-H", "content-type: application/json", "-d", body.dump(),
                   base_url() + std::string(path)});
  return run.ok() && run.output == "200";
}

bool OidcIdp::approve_device(std::string_view code) const {
  return post_test("/test/device/approve", "user_code", code);
}
bool OidcIdp::deny_device(std::string_view code) const {
  return post_test("/test/device/deny", "user_code", code);
}
bool OidcIdp::expire_device(std::string_view code) const {
  return post_test("/test/device/expire", "user_code", code);
}
bool OidcIdp::revoke_refresh(std::string_view token) const {
  return post_test("/test/revoke-refresh", "refresh_token", token);
}

CommandResult OidcIdp::browse(const std::string& url) const {
  // The same jar is read and written, so a session begun in one call carries on in the next,
  // including in redirect_walk.
  const auto jar = (jar_ / "cookies").string();
  return curl({"--cacert", tls().ca().string(), "-L", "-b", jar, "-c", jar, url});
}

std::optional<std::string> OidcIdp::redirect_walk(std::string url,
                                                  std::string_view stop_prefix) const {
  const auto jar = (jar_ / "cookies").string();
  // Follows redirects by hand, without -L, so the address matching stop_prefix is returned and
  // never requested. A response that does not redirect gives an empty redirect_url and ends the
  // walk with nothing. The limit of 20 hops ends redirect loops.
  for (int hop = 0; hop < 20; ++hop) {
    auto run = curl({"--cacert", tls().ca().string(), "-b", jar, "-c", jar, "-o", "/dev/null", "-w",
                     "%{redirect_url}", url});
    if (!run.ok() || run.output.empty()) return std::nullopt;
    if (run.output.starts_with(stop_prefix)) return run.output;
    url = run.output;
  }
  return std::nullopt;
}

tl::expected<std::unique_ptr<ScriptedHttps>, std::string> ScriptedHttps::start(std::string host) {
  const auto program = node();
  if (!program) return tl::unexpected(std::string("node is not installed"));
  std::unique_ptr<ScriptedHttps> peer(new ScriptedHttps());
  peer->host_ = host;
  peer->child_.emplace(Child::spawn({*program, script_path("scripted_https.js"),
                                     peer->tls_.cert().string(), peer->tls_.key().string(),
                                     host}));
  auto port = wait_listening(*peer->child_);
  if (!port) return tl::unexpected("scripted peer did not start: " + peer->child_->output());
  peer->port_ = *port;
  return peer;
}

ScriptedHttps::~ScriptedHttps() {
  if (child_) child_->kill();
}

bool ScriptedHttps::script(std::string_view path, const std::vector<Reply>& replies) const {
  nlohmann::json list = nlohmann::json::array();
  for (const auto& r : replies)
    list.push_back({{"status", r.status}, {"body", r.body}, {"silent", r.silent}});
  const nlohmann::json body = {{"path", std::string(path)}, {"replies", list}};
  // The process id and the hash of the body keep parallel test processes and different scripts
  // from sharing a file.
  const auto file = std::filesystem::temp_directory_path() /
                    ("orvane-script-" + std::to_string(::getpid()) + "-" +
                     std::to_string(std::hash<std::string>{}(body.dump())));
  // The temporary stream closes at the end of this statement, so the file is complete before curl
  // reads it.
  std::ofstream(file) << body.dump();
  auto run = curl({"--cacert", tls_.ca().string(), "-o", "/dev/null", "-w", "%{http_code}",
                   "--data-binary", "@" + file.string(), url("/control/script")});
  // Removed before the result is judged, so a failed request leaves no file behind.
  std::filesystem::remove(file);
  return run.ok() && run.output == "200";
}

std::vector<std::string> ScriptedHttps::requests(std::string_view path) const {
  // -G turns the data into a query string, and the path is encoded: "/token" is sent as
  // path=%2Ftoken.
  auto run = curl({"--cacert", tls_.ca().string(), "-G", "--data-urlencode",
                   "path=" + std::string(path), url("/control/requests")});
  std::vector<std::string> out;
  if (!run.ok()) return out;
  // With exceptions off, bad JSON gives a discarded value that is not an array. An empty result
  // can therefore mean no requests or a failed query.
  auto parsed = nlohmann::json::parse(run.output, nullptr, false);
  if (!parsed.is_array()) return out;
  // Each element must be a string; get throws on another type.
  for (const auto& r : parsed) out.push_back(r.get<std::string>());
  return out;
}

}  // namespace support::idp
