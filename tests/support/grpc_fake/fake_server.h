// A gRPC C++ echo server over TLS for transport tests, in process or as its own process.
#pragma once

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>

namespace grpc {
class Server;
}

namespace transport_test {

// A throw-away CA and certificates made with the openssl command line in a temp dir:
// "server" for DNS localhost and IP 127.0.0.1/::1, "wrong" for other.example only.
struct TestPki {
  TestPki();
  ~TestPki();
  std::filesystem::path dir;
  std::string ca_pem;
  std::filesystem::path ca_cert, server_cert, server_key, wrong_cert, wrong_key, ip_only_cert,
      ip_only_key;
  static std::string read(const std::filesystem::path& path);
};

struct EchoStats {
  std::atomic<int> cancelled{0};
  std::atomic<int> calls{0};
  std::atomic<int> stream_writes{0};  // server-stream replies handed to the transport
};

class EchoServer {
 public:
  // Listens on 127.0.0.1 (port 0 picks one) with the given certificate.
  EchoServer(const std::filesystem::path& cert, const std::filesystem::path& key, int port = 0);
  // Listens on 127.0.0.1 without TLS (HTTP/2 with prior knowledge).
  struct Plaintext {};
  explicit EchoServer(Plaintext, int port = 0);
  ~EchoServer();
  int port() const { return port_; }
  EchoStats& stats() { return *stats_; }
  void wait();

 private:
  std::shared_ptr<EchoStats> stats_;
  std::unique_ptr<class EchoService> service_;
  std::unique_ptr<grpc::Server> server_;
  int port_ = 0;
};

}  // namespace transport_test
