#include "tests/support/turn/coturn.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <random>
#include <thread>
#include <vector>

namespace testing_turn {
namespace {

constexpr const char* kTurnserver = "/usr/bin/turnserver";

int bound_socket(int type, std::uint16_t port) {
  const int fd = socket(AF_INET, type, 0);
  if (fd < 0) return -1;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// A port free for both UDP and TCP on loopback right now.
std::uint16_t free_port() {
  for (int attempt = 0; attempt < 50; ++attempt) {
    const int tcp = bound_socket(SOCK_STREAM, 0);
    if (tcp < 0) continue;
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    getsockname(tcp, reinterpret_cast<sockaddr*>(&sa), &len);
    const std::uint16_t port = ntohs(sa.sin_port);
    const int udp = bound_socket(SOCK_DGRAM, port);
    close(tcp);
    if (udp >= 0) {
      close(udp);
      return port;
    }
  }
  return 0;
}

bool accepts_tcp(const std::string& ip, std::uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  if (inet_pton(AF_INET, ip.c_str(), &sa.sin_addr) != 1) sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  close(fd);
  return ok;
}

}  // namespace

std::unique_ptr<Coturn> Coturn::start(const CoturnOptions& options, const TestPki& pki) {
  if (access(kTurnserver, X_OK) != 0) return nullptr;
  std::unique_ptr<Coturn> server(new Coturn);
  char tmpl[] = "/tmp/orvane-coturn-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return nullptr;
  server->dir_ = tmpl;
  write_pki(pki, server->dir_);
  server->port_ = free_port();
  server->tls_port_ = free_port();
  if (server->port_ == 0 || server->tls_port_ == 0) return nullptr;

  const auto conf = server->dir_ / "turnserver.conf";
  {
    std::ofstream out(conf);
    out << "listening-ip=" << options.listening_ip << "\nrelay-ip=" << options.listening_ip << "\n"
        << "listening-port=" << server->port_ << "\n"
        << "tls-listening-port=" << server->tls_port_ << "\n"
        << "realm=" << kRealm << "\nlt-cred-mech\nfingerprint\n"
        << "user=" << options.user << ":" << options.password << "\n"
        << "cert=" << (server->dir_ / "cert.pem").string() << "\n"
        << "pkey=" << (server->dir_ / "key.pem").string() << "\n"
        << "allow-loopback-peers\nno-cli\nno-tlsv1\nno-tlsv1_1\n"
        << "log-file=" << (server->dir_ / "turn.log").string() << "\nno-stdout-log\nsimple-log\n"
        << "pidfile=" << (server->dir_ / "turn.pid").string() << "\n";
    if (options.user_quota > 0) out << "user-quota=" << options.user_quota << "\n";
  }
  server->listening_ip_ = options.listening_ip;
  if (!server->launch()) return nullptr;
  return server;
}

bool Coturn::launch() {
  const std::string conf_text = (dir_ / "turnserver.conf").string();
  pid_ = fork();
  if (pid_ == 0) {
    // The server's own chatter goes to its log, not into the test's output.
    const int null = open("/dev/null", O_RDWR);
    if (null >= 0) {
      dup2(null, STDOUT_FILENO);
      dup2(null, STDERR_FILENO);
    }
    execl(kTurnserver, kTurnserver, "-c", conf_text.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  if (pid_ < 0) return false;
  // Readiness, not timing: wait until both listeners accept, with a deadline generous enough
  // for a loaded machine.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline) {
    if (accepts_tcp(listening_ip_, port_) && accepts_tcp(listening_ip_, tls_port_)) return true;
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

bool Coturn::restart() {
  kill();
  return launch();
}

void Coturn::kill() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

Coturn::~Coturn() {
  kill();
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
}

}  // namespace testing_turn
