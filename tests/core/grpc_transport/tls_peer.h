// An in-process TLS server that records what each client offered (server name, ALPN list),
// selects no ALPN protocol, and keeps connections open; or one that never answers a handshake.
#pragma once

#include <atomic>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

namespace transport_test {

class TlsPeer {
 public:
  // Without a certificate the peer accepts TCP and stays silent.
  TlsPeer(const std::filesystem::path& cert, const std::filesystem::path& key);
  TlsPeer();
  ~TlsPeer();

  boost::asio::ip::tcp::endpoint endpoint() const;
  // Of the last completed handshake: the server name sent ("" for none) and the client's ALPN
  // list joined by ",".
  std::string server_name() const;
  std::string client_alpn() const;
  int handshakes() const { return handshakes_; }
  int accepted() const { return accepted_; }

 private:
  void serve();
  void* ctx_ = nullptr;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::string server_name_;
  std::string client_alpn_;
  std::atomic<int> handshakes_{0};
  std::atomic<int> accepted_{0};
  std::vector<int> held_;
  std::vector<void*> sessions_;
};

}  // namespace transport_test
