// One HTTP/1.1 exchange over a connected, secured byte stream: the request bytes as prepared,
// then the reply read with Beast's parser into wiping buffers, interim replies skipped, the
// declared length checked before any body byte and the body limit before each chunk is kept.
// Internal to the sign-in: it pulls in Beast.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>

#include "core/mgmt_client/auth/idp_http.h"

namespace orvane::mgmt_client::auth {

namespace detail {

// The declared length when it is "+"? digits fitting 64 bits; none otherwise.
std::optional<std::uint64_t> declared_length(std::string_view value);

}  // namespace detail

template <typename Stream>
boost::asio::awaitable<IdpResult> send_http1_request(Stream& stream, const secret::Bytes& request) {
  namespace asio = boost::asio;
  namespace http = boost::beast::http;
  using Buffer = boost::beast::basic_flat_buffer<secret::WipingAllocator<char>>;
  const auto submitted = [](IdpHttpErrorKind kind) {
    return tl::unexpected(IdpHttpError::submitted(kind));
  };
  constexpr auto tuple = asio::as_tuple(asio::use_awaitable);

  auto [write_error, written] =
      co_await asio::async_write(stream, asio::buffer(request.data(), request.size()), tuple);
  if (write_error) co_return submitted(IdpHttpErrorKind::Transport);

  Buffer buffer;
  std::optional<http::response_parser<http::buffer_body>> parser;
  for (;;) {
    parser.emplace();
    // The body limit is ours (below), enforced chunk by chunk.
    parser->body_limit(boost::none);
    auto [error, n] = co_await http::async_read_header(stream, buffer, *parser, tuple);
    if (error) co_return submitted(IdpHttpErrorKind::Transport);
    if (parser->get().result_int() >= 200) break;
  }
  const auto& head = parser->get();
  if (auto it = head.find(http::field::content_length); it != head.end()) {
    auto declared = detail::declared_length({it->value().data(), it->value().size()});
    if (declared && *declared > IDP_RESPONSE_LIMIT)
      co_return submitted(IdpHttpErrorKind::ResponseTooLarge);
  }

  IdpResponse response;
  response.status = static_cast<std::uint16_t>(head.result_int());
  std::array<std::uint8_t, 16384> chunk;
  struct Scrub {
    std::array<std::uint8_t, 16384>& chunk;
    ~Scrub() { secret::wipe(chunk.data(), chunk.size()); }
  } scrub{chunk};
  while (!parser->is_done()) {
    parser->get().body().data = chunk.data();
    parser->get().body().size = chunk.size();
    auto [error, n] = co_await http::async_read_some(stream, buffer, *parser, tuple);
    if (error && error != http::error::need_buffer)
      co_return submitted(IdpHttpErrorKind::Transport);
    const std::size_t got = chunk.size() - parser->get().body().size;
    if (got == 0) continue;
    auto appended = append_idp_response_chunk(response.body, {chunk.data(), got});
    if (!appended) co_return tl::unexpected(appended.error());
  }
  co_return response;
}

}  // namespace orvane::mgmt_client::auth
