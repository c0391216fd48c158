// What the gRPC channel needs from below: a connected byte stream (TLS in production) and a way
// to make one.
#pragma once

#include <any>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/system/error_code.hpp>
#include <tl/expected.hpp>

namespace rpc {

class Transport {
 public:
  virtual ~Transport() = default;
  // One read and one write may be outstanding at once; both run on the channel's strand.
  virtual boost::asio::awaitable<std::size_t> read_some(boost::asio::mutable_buffer buffer,
                                                        boost::system::error_code& ec) = 0;
  virtual boost::asio::awaitable<void> write_all(boost::asio::const_buffer buffer,
                                                 boost::system::error_code& ec) = 0;
  // Aborts outstanding operations and closes the stream; idempotent.
  virtual void close() = 0;
};

// Why a connection could not be made. `cause` keeps the connector's own error so that the layer
// that made the connector can recover it.
struct ConnectError {
  std::string message;
  std::any cause;
  bool timed_out = false;
};

// Makes one connection, on the executor it is awaited on. Called again after a connection is lost.
using Connector =
    std::function<boost::asio::awaitable<tl::expected<std::unique_ptr<Transport>, ConnectError>>()>;

}  // namespace rpc
