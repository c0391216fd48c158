// A plain-text HTTP/2 server (prior knowledge) on 127.0.0.1 whose answers are scripted per
// request path: for the answers a real gRPC server never gives (error pages of proxies, web
// servers, missing trailers). Serves one connection at a time on its own thread.
#pragma once

#include <atomic>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace transport_test {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct Http2Answer {
  int status = 200;
  HeaderList headers;  // after ":status"
  std::string body;
  // Sent as a trailing header block when set; else the body's last DATA frame ends the stream.
  std::optional<HeaderList> trailers;
};

// A gRPC frame: uncompressed flag, big-endian length, the message.
std::string grpc_frame(std::string_view message);

class Http2Server {
 public:
  using Script = std::function<Http2Answer(const std::string& path)>;
  explicit Http2Server(Script script);
  ~Http2Server();
  Http2Server(const Http2Server&) = delete;
  Http2Server& operator=(const Http2Server&) = delete;

  int port() const { return port_; }
  int requests() const { return requests_; }

 private:
  void run();
  void serve(int fd);

  Script script_;
  int listener_ = -1;
  int stop_[2] = {-1, -1};
  int port_ = 0;
  std::atomic<int> requests_{0};
  std::thread thread_;
};

}  // namespace transport_test
