/*
 * Runs the client side of TLS entirely in memory, without touching a socket. Ciphertext passed to
 * receive goes into one memory BIO, and records to send collect in another, which the caller
 * empties with take_outgoing. Creating, receiving, writing and closing can all leave bytes there,
 * so it needs draining after each of them. Plaintext written too early is held until the handshake
 * completes. The first failure is stored, and receive, read and write return it from then on.
 */
#include <openssl/bio.h>
#include <openssl/err.h>

#include <climits>
#include <vector>

#include "lib/tls/session.h"

namespace tls {

struct TlsClient::Impl {
  detail::SslPtr ssl;
  BIO* in = nullptr;               // owned by ssl
  BIO* out = nullptr;              // owned by ssl
  std::vector<std::uint8_t> held;  // plaintext written before the handshake completed
  std::optional<Failure> failed;

  tl::expected<void, Failure> fail(Failure f) {
    failed = f;
    return tl::unexpected(f);
  }

  // Does nothing once the handshake is done, so receive can call it after each input. A return
  // other than 1 is an error only if failure_of names one; otherwise the handshake is just
  // unfinished and a later receive continues it.
  tl::expected<void, Failure> advance_handshake() {
    if (SSL_is_init_finished(ssl.get())) return {};
    const int ret = SSL_do_handshake(ssl.get());
    if (ret == 1) return flush_held();
    if (auto f = detail::failure_of(ssl.get(), ret)) return fail(*f);
    return {};
  }

  tl::expected<void, Failure> write_now(std::span<const std::uint8_t> data) {
    while (!data.empty()) {
      const int chunk = static_cast<int>(std::min<std::size_t>(data.size(), INT_MAX));
      const int ret = SSL_write(ssl.get(), data.data(), chunk);
      if (ret <= 0) return fail(detail::failure_of(ssl.get(), ret).value_or(Failure::Protocol));
      data = data.subspan(static_cast<std::size_t>(ret));
    }
    return {};
  }

  tl::expected<void, Failure> flush_held() {
    if (held.empty()) return {};
    std::vector<std::uint8_t> pending;
    // The swap empties held before writing, so the early bytes cannot go out twice.
    pending.swap(held);
    return write_now(pending);
  }
};

TlsClient::TlsClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
TlsClient::TlsClient(TlsClient&&) noexcept = default;
TlsClient& TlsClient::operator=(TlsClient&&) noexcept = default;
TlsClient::~TlsClient() = default;

tl::expected<TlsClient, Error> TlsClient::create(const ClientConfig& config,
                                                 const ServerName& name) {
  if (config.protocol() != Protocol::Tls) return tl::unexpected(Error::Config);
  auto ssl = detail::new_session(config, name);
  if (!ssl) return tl::unexpected(ssl.error());
  auto impl = std::make_unique<Impl>();
  impl->ssl = std::move(*ssl);
  impl->in = BIO_new(BIO_s_mem());
  impl->out = BIO_new(BIO_s_mem());
  if (impl->in == nullptr || impl->out == nullptr) {
    // BIO_free accepts null, and ssl does not own either BIO until SSL_set_bio.
    BIO_free(impl->in);
    BIO_free(impl->out);
    return tl::unexpected(Error::Session);
  }
  // With -1 an empty input BIO means "retry later" rather than end of stream, so OpenSSL can pause
  // until receive adds bytes.
  BIO_set_mem_eof_return(impl->in, -1);
  SSL_set_bio(impl->ssl.get(), impl->in, impl->out);
  if (!impl->advance_handshake()) return tl::unexpected(Error::Session);
  return TlsClient(std::move(impl));
}

tl::expected<void, Failure> TlsClient::receive(std::span<const std::uint8_t> ciphertext) {
  if (impl_->failed) return tl::unexpected(*impl_->failed);
  while (!ciphertext.empty()) {
    const int chunk = static_cast<int>(std::min<std::size_t>(ciphertext.size(), INT_MAX));
    const int wrote = BIO_write(impl_->in, ciphertext.data(), chunk);
    if (wrote <= 0) return impl_->fail(Failure::Protocol);
    ciphertext = ciphertext.subspan(static_cast<std::size_t>(wrote));
  }
  return impl_->advance_handshake();
}

tl::expected<std::size_t, Failure> TlsClient::read(std::span<std::uint8_t> out) {
  if (impl_->failed) return tl::unexpected(*impl_->failed);
  if (!SSL_is_init_finished(impl_->ssl.get()) || out.empty()) return 0;
  const int chunk = static_cast<int>(std::min<std::size_t>(out.size(), INT_MAX));
  const int ret = SSL_read(impl_->ssl.get(), out.data(), chunk);
  if (ret > 0) return static_cast<std::size_t>(ret);
  if (auto f = detail::failure_of(impl_->ssl.get(), ret)) {
    impl_->failed = *f;
    return tl::unexpected(*f);
  }
  return 0;
}

tl::expected<void, Failure> TlsClient::write(std::span<const std::uint8_t> plaintext) {
  if (impl_->failed) return tl::unexpected(*impl_->failed);
  if (!SSL_is_init_finished(impl_->ssl.get())) {
    impl_->held.insert(impl_->held.end(), plaintext.begin(), plaintext.end());
    return {};
  }
  return impl_->write_now(plaintext);
}

void TlsClient::take_outgoing(std::vector<std::uint8_t>& out) {
  const std::size_t pending = BIO_ctrl_pending(impl_->out);
  if (pending == 0) return;
  const std::size_t base = out.size();
  // Appends: with 10 bytes in out and 50 pending, out grows to 60 and the read starts at 10. A
  // short read is trimmed afterwards.
  out.resize(base + pending);
  const int got = BIO_read(impl_->out, out.data() + base, static_cast<int>(pending));
  out.resize(base + static_cast<std::size_t>(std::max(got, 0)));
}

bool TlsClient::handshake_complete() const {
  return SSL_is_init_finished(impl_->ssl.get()) == 1;
}

std::optional<Failure> TlsClient::failure() const {
  return impl_->failed;
}

void TlsClient::close() {
  if (impl_->failed || !SSL_is_init_finished(impl_->ssl.get())) return;
  // This queues the close_notify alert; take_outgoing must still fetch it.
  SSL_shutdown(impl_->ssl.get());
  // The error queue belongs to the thread, so leftovers could be mistaken for another session's
  // error.
  ERR_clear_error();
}

}  // namespace tls
