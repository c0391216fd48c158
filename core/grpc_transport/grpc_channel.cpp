/*
 * Opens gRPC channels that run over TLS on protected sockets and refuses endpoints that are not
 * https. connect_https_resolved checks that there are addresses and passes them to
 * connect_https_with_addresses, which checks the URI, copies the settings and gives rpc::Channel a
 * connect function. That function runs the TLS connector and wraps the stream in a TlsTransport,
 * through which the channel reads and writes. Failures come back as a TransportError with fixed
 * text, and the connector's own error travels beside it in `cause`.
 */
#include "core/grpc_transport/grpc_channel.h"

#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace orvane::grpc_transport {

namespace asio = boost::asio;

std::string TransportError::message() const {
  switch (kind) {
    case Kind::InvalidEndpoint:
      return "invalid gRPC endpoint: invalid URI";
    case Kind::InsecureTransport:
      return "insecure gRPC transport rejected; HTTPS is required";
    case Kind::NoResolvedAddresses:
      return "no resolved addresses were supplied for the gRPC endpoint";
    case Kind::Connect:
      return "failed to connect protected gRPC channel: transport error";
  }
  // Reached only for a value outside the enumerators.
  return {};
}

std::string TransportError::redacted() const {
  if (kind == Kind::Connect) return "transport connect failed (endpoint withheld)";
  return message();
}

namespace {

class TlsTransport final : public rpc::Transport {
 public:
  explicit TlsTransport(std::unique_ptr<TlsStream> tls) : tls_(std::move(tls)) {}

  // redirect_error puts a failure, end of stream included, into `ec` instead of throwing, so the
  // caller must check `ec` as well as the count.
  asio::awaitable<std::size_t> read_some(asio::mutable_buffer buffer,
                                         boost::system::error_code& ec) override {
    co_return co_await tls_->stream.async_read_some(buffer,
                                                    asio::redirect_error(asio::use_awaitable, ec));
  }
  // async_write sends in several steps until the buffer is empty or an error occurs, so a second
  // write must not start before this one ends.
  asio::awaitable<void> write_all(asio::const_buffer buffer,
                                  boost::system::error_code& ec) override {
    co_await asio::async_write(tls_->stream, buffer, asio::redirect_error(asio::use_awaitable, ec));
  }
  // Shuts down the TCP socket directly, without a TLS closing exchange. Errors are dropped, so
  // closing an already broken connection is harmless.
  void close() override {
    boost::system::error_code ignored;
    tls_->stream.lowest_layer().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    tls_->stream.lowest_layer().close(ignored);
  }

 private:
  std::unique_ptr<TlsStream> tls_;
};

}  // namespace

asio::awaitable<tl::expected<Channel, TransportError>> connect_https_resolved(
    std::string_view endpoint, std::vector<Endpoint> addresses, SharedProtector protector,
    ChannelSettings settings) {
  // Checked before the URI: a bad endpoint with no addresses reports NoResolvedAddresses.
  if (addresses.empty())
    co_return tl::unexpected(TransportError{TransportError::Kind::NoResolvedAddresses});
  auto list = std::make_shared<const std::vector<Endpoint>>(std::move(addresses));
  co_return co_await connect_https_with_addresses(endpoint, std::move(protector), std::move(list),
                                                  std::move(settings));
}

asio::awaitable<tl::expected<Channel, TransportError>> connect_https_with_addresses(
    std::string_view endpoint, SharedProtector protector, AddressList addresses,
    ChannelSettings settings) {
  auto uri = parse_uri(endpoint);
  if (!uri) co_return tl::unexpected(TransportError{TransportError::Kind::InvalidEndpoint});
  if (!uri->is_https())
    co_return tl::unexpected(TransportError{TransportError::Kind::InsecureTransport});

  rpc::ChannelOptions options;
  options.scheme = "https";
  // A URI without an authority is not refused here and goes on with an empty one.
  options.authority = uri->authority.value_or("");
  options.connect_timeout = settings.connect_timeout;
  options.keepalive_interval = settings.keepalive_interval;
  options.keepalive_timeout = settings.keepalive_timeout;
  options.keepalive_without_calls = settings.keepalive_while_idle;
  options.max_receive_message_size = settings.max_receive_message_size;
  options.clock = settings.clock;

  auto connector =
      std::make_shared<const TlsProtectedConnector>(TlsProtectedConnector::with_addresses(
          std::move(protector), std::move(addresses),
          settings.extra_roots_pem.value_or(TlsProtectedConnector::extra_roots_default()),
          settings.clock));
  // The closure holds the connector and its own copy of the URI, so connects do not depend on this
  // coroutine's locals. A coroutine lambda reads captures from the closure object, which must
  // therefore outlive a running connect.
  rpc::Connector connect = [connector, target = *uri]()
      -> asio::awaitable<tl::expected<std::unique_ptr<rpc::Transport>, rpc::ConnectError>> {
    auto tls = co_await connector->call(target);
    if (!tls)
      co_return tl::unexpected(rpc::ConnectError{tls.error().message(), tls.error(), false});
    co_return std::make_unique<TlsTransport>(std::move(*tls));
  };
  auto channel = co_await rpc::Channel::connect(std::move(connect), std::move(options));
  if (!channel) {
    TransportError e{TransportError::Kind::Connect};
    e.timed_out = channel.error().timed_out;
    // any_cast on a pointer gives null when the cause is empty or of another type; `cause` then
    // stays unset.
    if (auto* cause = std::any_cast<TlsConnectorError>(&channel.error().cause)) e.cause = *cause;
    co_return tl::unexpected(e);
  }
  co_return std::move(*channel);
}

}  // namespace orvane::grpc_transport
