// A plain TCP byte stream under the gRPC channel, for tests against local plain-text servers.
#pragma once

#include <memory>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "lib/grpc/transport.h"

namespace transport_test {

// Owns a connected socket. Reads and writes put failures into the caller's `ec` through
// redirect_error instead of throwing out of the coroutine.
class TcpTransport final : public rpc::Transport {
 public:
  explicit TcpTransport(boost::asio::ip::tcp::socket socket) : socket_(std::move(socket)) {}
  // May return fewer bytes than the buffer holds; the peer's orderly close arrives as an eof error
  // in `ec`.
  boost::asio::awaitable<std::size_t> read_some(boost::asio::mutable_buffer buffer,
                                                boost::system::error_code& ec) override {
    co_return co_await socket_.async_read_some(
        buffer, boost::asio::redirect_error(boost::asio::use_awaitable, ec));
  }
  boost::asio::awaitable<void> write_all(boost::asio::const_buffer buffer,
                                         boost::system::error_code& ec) override {
    // async_write repeats partial writes until the whole buffer is sent or an error occurs, so
    // `buffer` must stay valid until then.
    co_await boost::asio::async_write(socket_, buffer,
                                      boost::asio::redirect_error(boost::asio::use_awaitable, ec));
  }
  // Closing cancels reads and writes still pending on the socket, which then end with an error;
  // the error_code overload keeps this from throwing.
  void close() override {
    boost::system::error_code ignored;
    socket_.close(ignored);
  }

 private:
  boost::asio::ip::tcp::socket socket_;
};

// Connects to 127.0.0.1:`port` each time it is called.
inline rpc::Connector tcp_connector(int port) {
  // The coroutine reads `port` through the closure after it has started, so the connector must
  // still be alive then.
  return [port]() -> boost::asio::awaitable<
                      tl::expected<std::unique_ptr<rpc::Transport>, rpc::ConnectError>> {
    boost::asio::ip::tcp::socket socket(co_await boost::asio::this_coro::executor);
    boost::system::error_code ec;
    const boost::asio::ip::tcp::endpoint to(boost::asio::ip::address_v4::loopback(),
                                            static_cast<unsigned short>(port));
    co_await socket.async_connect(to, boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    if (ec) co_return tl::unexpected(rpc::ConnectError{ec.message(), {}, false});
    // Sends small frames at once instead of letting TCP hold them back to merge with later data.
    socket.set_option(boost::asio::ip::tcp::no_delay(true));
    co_return std::make_unique<TcpTransport>(std::move(socket));
  };
}

}  // namespace transport_test
