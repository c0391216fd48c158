#include "tests/support/turn/coturn.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <initializer_list>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "tests/support/free_port.h"

namespace testing_turn {
namespace {

constexpr const char* kTurnserver = "/usr/bin/turnserver";

// The inodes of the sockets a process holds.
std::set<unsigned long> socket_inodes(pid_t pid) {
  std::set<unsigned long> inodes;
  std::error_code error;
  const std::filesystem::path fds = "/proc/" + std::to_string(pid) + "/fd";
  for (const auto& entry : std::filesystem::directory_iterator(fds, error)) {
    const auto target = std::filesystem::read_symlink(entry.path(), error).string();
    if (!error && target.rfind("socket:[", 0) == 0) inodes.insert(std::stoul(target.substr(8)));
  }
  return inodes;
}

struct PortSocket {
  std::uint16_t port = 0;
  unsigned long inode = 0;
};

// The sockets in the process's network namespace that are bound to a port as a server:
// listening TCP (state 0A) or unconnected UDP (state 07), from /proc/<pid>/net/{tcp,udp}{,6}.
std::vector<PortSocket> server_sockets(pid_t pid, const char* protocol) {
  std::vector<PortSocket> out;
  const std::string base = "/proc/" + std::to_string(pid) + "/net/" + protocol;
  const std::string wanted_state = std::string(protocol) == "tcp" ? "0A" : "07";
  for (const auto& path : {base, base + "6"}) {
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);  // the heading
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout;
      unsigned long inode = 0;
      if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
            timeout >> inode)) {
        continue;
      }
      const auto colon = local.rfind(':');
      if (state != wanted_state || colon == std::string::npos) continue;
      out.push_back(
          {static_cast<std::uint16_t>(std::stoul(local.substr(colon + 1), nullptr, 16)), inode});
    }
  }
  return out;
}

enum class Ports { Owned, Pending, TakenByAnother };

// Whether the server's own sockets serve TCP and UDP on every port, or another process holds
// one of them (the server then retries its bind for a long while, and a listener that answers
// would not be the server).
Ports port_state(pid_t pid, std::initializer_list<std::uint16_t> ports) {
  Ports result = Ports::Owned;
  for (const char* protocol : {"tcp", "udp"}) {
    const auto sockets = server_sockets(pid, protocol);
    const auto mine = socket_inodes(pid);  // after the table: a socket listed is in it by now
    for (const std::uint16_t port : ports) {
      bool owned = false;
      for (const auto& s : sockets) {
        if (s.port != port) continue;
        if (mine.count(s.inode) == 0) return Ports::TakenByAnother;
        owned = true;
      }
      if (!owned) result = Ports::Pending;
    }
  }
  return result;
}

bool accepts_tcp(const std::string& ip, std::uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  if (inet_pton(AF_INET, ip.c_str(), &sa.sin_addr) != 1)
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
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
  server->listening_ip_ = options.listening_ip;
  write_pki(pki, server->dir_);
  // The ports are free when picked, yet another process naming the same numbers may still take
  // one before the server binds it: then the server does not come up, and new ports are tried.
  constexpr int kAttempts = 4;
  for (int attempt = 1; attempt <= kAttempts; ++attempt) {
    try {
      server->port_ = support::free_port(support::PortProtocol::TcpAndUdp, options.listening_ip);
      do {
        server->tls_port_ =
            support::free_port(support::PortProtocol::TcpAndUdp, options.listening_ip);
      } while (server->tls_port_ == server->port_);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "coturn: %s\n", e.what());
      return nullptr;
    }
    const auto conf = server->dir_ / "turnserver.conf";
    {
      std::ofstream out(conf, std::ios::trunc);
      out << "listening-ip=" << options.listening_ip << "\nrelay-ip=" << options.listening_ip
          << "\n"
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
    if (server->launch()) return server;
    server->kill();
    std::fprintf(stderr, "coturn did not come up on ports %u and %u (attempt %d of %d)\n",
                 server->port_, server->tls_port_, attempt, kAttempts);
  }
  return nullptr;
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
    // Nothing else of the test's: an inherited socket would stay open after the test closed it,
    // and one on the server's port would pass for the server's own.
    if (close_range(3, ~0U, 0) != 0) {
      for (int fd = 3; fd < 1024; ++fd) close(fd);
    }
    execl(kTurnserver, kTurnserver, "-c", conf_text.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  if (pid_ < 0) return false;
  // Readiness, not timing: wait until the server itself holds its TCP and UDP ports and its
  // listeners accept, with a deadline generous enough for a loaded machine. It has failed when
  // it exits, or when another process holds one of its ports (it would retry that bind for
  // long, while the other process's listener answered in its place).
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return false;
    }
    const Ports state = port_state(pid_, {port_, tls_port_});
    if (state == Ports::TakenByAnother) return false;
    if (state == Ports::Owned && accepts_tcp(listening_ip_, port_) &&
        accepts_tcp(listening_ip_, tls_port_)) {
      return true;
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
