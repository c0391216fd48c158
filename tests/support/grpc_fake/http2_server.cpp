/*
 * Answers HTTP/2 requests on a loopback port from one thread, which accepts a connection and
 * serves it to its end before taking the next. nghttp2 callbacks collect the request path per
 * stream; the frame that ends a request makes `answer` call the script and submit the result,
 * whose body nghttp2 then pulls through `read_body`. The callbacks write nothing to the socket:
 * `serve` flushes the session's output before each wait for input. Both loops watch the stop pipe,
 * so destruction ends either one.
 */
#include "tests/support/grpc_fake/http2_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <nghttp2/nghttp2.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <stdexcept>

namespace transport_test {

namespace {

// `read_body` gets a raw pointer to this through the data source, so it must keep its address
// until the stream closes; a std::map node does, even as other streams come and go.
struct Stream {
  std::string path;
  bool answered = false;
  Http2Answer answer;
  std::size_t offset = 0;
};

struct Session {
  Http2Server::Script* script;
  std::atomic<int>* requests;
  std::map<std::int32_t, Stream> streams;
  nghttp2_session* session = nullptr;
};

// The result points into both strings. Without a NO_COPY flag nghttp2 copies them on submit, so
// they only have to live until that call returns.
nghttp2_nv nv(const std::string& name, const std::string& value) {
  return {reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
          reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(),
          value.size(), NGHTTP2_NV_FLAG_NONE};
}

std::vector<nghttp2_nv> nvs(const HeaderList& headers) {
  std::vector<nghttp2_nv> out;
  for (const auto& [name, value] : headers) out.push_back(nv(name, value));
  return out;
}

// With `length` 16384, a 20000-byte body leaves as 16384 and then 3616 bytes, and the second call
// reports the end. An empty body with trailers comes here too: it copies nothing and ends at once.
ssize_t read_body(nghttp2_session* session, std::int32_t id, std::uint8_t* buf, std::size_t length,
                  std::uint32_t* flags, nghttp2_data_source* source, void*) {
  auto& stream = *static_cast<Stream*>(source->ptr);
  const auto& body = stream.answer.body;
  const std::size_t n = std::min(length, body.size() - stream.offset);
  std::memcpy(buf, body.data() + stream.offset, n);
  stream.offset += n;
  if (stream.offset == body.size()) {
    *flags |= NGHTTP2_DATA_FLAG_EOF;
    // Without NO_END_STREAM the last DATA frame would close the stream and the trailers could not
    // follow.
    if (stream.answer.trailers) {
      *flags |= NGHTTP2_DATA_FLAG_NO_END_STREAM;
      auto list = nvs(*stream.answer.trailers);
      nghttp2_submit_trailer(session, id, list.data(), list.size());
    }
  }
  return static_cast<ssize_t>(n);
}

void answer(Session& s, std::int32_t id, Stream& stream) {
  stream.answered = true;
  ++*s.requests;
  stream.answer = (*s.script)(stream.path);
  HeaderList headers = {{":status", std::to_string(stream.answer.status)}};
  headers.insert(headers.end(), stream.answer.headers.begin(), stream.answer.headers.end());
  auto list = nvs(headers);
  // With no data provider the HEADERS frame itself ends the stream. Trailers need a provider even
  // for an empty body, as `read_body` submits them.
  if (stream.answer.body.empty() && !stream.answer.trailers) {
    nghttp2_submit_response(s.session, id, list.data(), list.size(), nullptr);
    return;
  }
  nghttp2_data_provider provider{};
  provider.source.ptr = &stream;
  provider.read_callback = read_body;
  nghttp2_submit_response(s.session, id, list.data(), list.size(), &provider);
}

int on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* user) {
  auto& s = *static_cast<Session*>(user);
  if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
    s.streams[frame->hd.stream_id];
  }
  return 0;
}

int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name,
              std::size_t name_len, const std::uint8_t* value, std::size_t value_len, std::uint8_t,
              void* user) {
  auto& s = *static_cast<Session*>(user);
  auto it = s.streams.find(frame->hd.stream_id);
  if (it != s.streams.end() &&
      std::string_view(reinterpret_cast<const char*>(name), name_len) == ":path") {
    it->second.path.assign(reinterpret_cast<const char*>(value), value_len);
  }
  return 0;
}

int on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user) {
  auto& s = *static_cast<Session*>(user);
  // A request without a body ends on its HEADERS, others on a later frame, so the script runs only
  // once the whole request is in.
  if ((frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) ||
      !(frame->hd.flags & NGHTTP2_FLAG_END_STREAM)) {
    return 0;
  }
  auto it = s.streams.find(frame->hd.stream_id);
  if (it != s.streams.end() && !it->second.answered) answer(s, it->first, it->second);
  return 0;
}

int on_stream_close(nghttp2_session*, std::int32_t id, std::uint32_t, void* user) {
  static_cast<Session*>(user)->streams.erase(id);
  return 0;
}

// Drains the session's output; false when nghttp2 or the socket fails. `data` is valid only until
// the next mem_send, so the inner loop finishes partial sends first.
bool send_all(int fd, nghttp2_session* session) {
  for (;;) {
    const std::uint8_t* data = nullptr;
    const ssize_t n = nghttp2_session_mem_send(session, &data);
    if (n < 0) return false;
    if (n == 0) return true;
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = ::send(fd, data + done, static_cast<std::size_t>(n - done), MSG_NOSIGNAL);
      if (w <= 0) return false;
      done += w;
    }
  }
}

}  // namespace

// A 300-byte message gets the prefix 0, 0, 0, 1, 44, since 300 = 1 * 256 + 44.
std::string grpc_frame(std::string_view message) {
  std::string out(5, '\0');
  const auto n = static_cast<std::uint32_t>(message.size());
  out[1] = static_cast<char>(n >> 24);
  out[2] = static_cast<char>(n >> 16);
  out[3] = static_cast<char>(n >> 8);
  out[4] = static_cast<char>(n);
  out.append(message);
  return out;
}

Http2Server::Http2Server(Script script) : script_(std::move(script)) {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  // The port stays 0 here, so bind picks a free one and getsockname reads it back into `address`.
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
      ::listen(listener_, 8) != 0 ||
      ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size) != 0 ||
      ::pipe2(stop_, O_CLOEXEC) != 0) {
    throw std::runtime_error("HTTP/2 test server could not listen");
  }
  port_ = ntohs(address.sin_port);
  thread_ = std::thread([this] { run(); });
}

Http2Server::~Http2Server() {
  // The byte is never read, so the pipe stays readable: it breaks `serve` out of its loop and then
  // makes `run` return. The descriptors are closed only after the join, as the thread polls them
  // until then.
  [[maybe_unused]] auto n = ::write(stop_[1], "x", 1);
  thread_.join();
  ::close(listener_);
  ::close(stop_[0]);
  ::close(stop_[1]);
}

void Http2Server::run() {
  for (;;) {
    pollfd fds[] = {{listener_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) continue;
    if (fds[1].revents) return;
    const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    serve(fd);
    ::close(fd);
  }
}

void Http2Server::serve(int fd) {
  Session s{&script_, &requests_, {}, nullptr};
  nghttp2_session_callbacks* callbacks = nullptr;
  nghttp2_session_callbacks_new(&callbacks);
  nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks, on_begin_headers);
  nghttp2_session_callbacks_set_on_header_callback(callbacks, on_header);
  nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, on_frame_recv);
  nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, on_stream_close);
  nghttp2_session_server_new(&s.session, callbacks, &s);
  nghttp2_session_callbacks_del(callbacks);
  nghttp2_submit_settings(s.session, NGHTTP2_FLAG_NONE, nullptr, 0);
  std::uint8_t buffer[16384];
  while (send_all(fd, s.session) &&
         (nghttp2_session_want_read(s.session) || nghttp2_session_want_write(s.session))) {
    pollfd fds[] = {{fd, POLLIN, 0}, {stop_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) continue;
    if (fds[1].revents) break;
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0 || nghttp2_session_mem_recv(s.session, buffer, static_cast<std::size_t>(n)) < 0) {
      break;
    }
  }
  nghttp2_session_del(s.session);
}

}  // namespace transport_test
