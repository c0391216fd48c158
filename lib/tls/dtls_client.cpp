/*
 * Runs OpenSSL's DTLS client without a socket by giving it a custom BIO backed by two in-memory
 * datagram queues. Received datagrams enter one queue, OpenSSL reads them while it handshakes or
 * decrypts, and whatever it writes waits in the other until the caller polls for it. Callers
 * should therefore drain the outgoing queue after creating, receiving, sending, handling a timeout
 * or closing. The first fatal outcome is stored and ends further traffic, and time enters only
 * through OpenSSL's retransmission timer.
 */
#include <openssl/bio.h>
#include <openssl/err.h>

#include <climits>
#include <cstring>
#include <deque>
#include <mutex>
#include <vector>

#include "lib/tls/session.h"

namespace tls {
namespace {

// Path MTU assumed for handshake fragmentation: safe on every IPv4 and IPv6 path we use.
constexpr long kMtu = 1200;
// Datagrams queued towards OpenSSL or towards the caller, at most; beyond that they are dropped
// as a full socket would drop them.
constexpr std::size_t kMaxQueued = 256;

// One element is one datagram, so boundaries survive in both directions. `in` runs from the caller
// to OpenSSL, `out` from OpenSSL to the caller.
struct DatagramQueues {
  std::deque<std::vector<std::uint8_t>> in;
  std::deque<std::vector<std::uint8_t>> out;
};

DatagramQueues* queues_of(BIO* bio) {
  return static_cast<DatagramQueues*>(BIO_get_data(bio));
}

int dgram_write(BIO* bio, const char* data, int len) {
  BIO_clear_retry_flags(bio);
  auto* q = queues_of(bio);
  if (len < 0) return -1;
  if (q->out.size() < kMaxQueued) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(data);
    q->out.emplace_back(p, p + len);
  }
  // A dropped datagram is still reported as written, so OpenSSL sees ordinary packet loss and not
  // a transport error.
  return len;
}

int dgram_read(BIO* bio, char* data, int len) {
  BIO_clear_retry_flags(bio);
  auto* q = queues_of(bio);
  if (q->in.empty()) {
    // The retry flag makes SSL_get_error answer WANT_READ; without it an empty queue would look
    // like a broken transport and failure_of would end the session.
    BIO_set_retry_read(bio);
    return -1;
  }
  auto& datagram = q->in.front();
  const int n = static_cast<int>(std::min<std::size_t>(datagram.size(), std::max(len, 0)));
  std::memcpy(data, datagram.data(), static_cast<std::size_t>(n));
  // The whole datagram goes even when `len` was shorter: as with a datagram socket, the unread
  // tail is lost and not returned by the next read.
  q->in.pop_front();
  return n;
}

long dgram_ctrl(BIO* bio, int cmd, long, void*) {
  auto* q = queues_of(bio);
  switch (cmd) {
    case BIO_CTRL_FLUSH:
      return 1;
    case BIO_CTRL_PENDING:
      return q->in.empty() ? 0 : static_cast<long>(q->in.front().size());
    case BIO_CTRL_WPENDING:
      return static_cast<long>(q->out.size());
    case BIO_CTRL_DGRAM_GET_MTU_OVERHEAD:
      return 28;
    case BIO_CTRL_DGRAM_QUERY_MTU:
    case BIO_CTRL_DGRAM_GET_FALLBACK_MTU:
      return kMtu;
    // Other control commands, such as those for a socket's peer or timers, are answered with 0 and
    // have no effect.
    default:
      return 0;
  }
}

int dgram_create(BIO* bio) {
  // OpenSSL refuses reads and writes on a BIO that is not marked initialised.
  BIO_set_init(bio, 1);
  return 1;
}

// Built once and shared by all sessions. If allocation fails the null result is kept, and every
// DtlsClient::create then returns Error::Config.
BIO_METHOD* datagram_method() {
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "datagram queue");
    if (m != nullptr) {
      BIO_meth_set_write(m, dgram_write);
      BIO_meth_set_read(m, dgram_read);
      BIO_meth_set_ctrl(m, dgram_ctrl);
      BIO_meth_set_create(m, dgram_create);
    }
    return m;
  }();
  return method;
}

}  // namespace

bool is_dtls_records(std::span<const std::uint8_t> datagram) {
  constexpr std::size_t kHeader = 13;
  if (datagram.empty()) return false;
  while (!datagram.empty()) {
    if (datagram.size() < kHeader + 1) return false;
    // The mask drops the two low bits, so 0x14 to 0x17 pass. The minor version byte is not looked
    // at.
    if ((datagram[0] & 0xFC) != 0x14 || datagram[1] != 0xFE) return false;
    // The length is big-endian: bytes 0x01 0x2C give 300, so that record spans 313 bytes and the
    // next one starts there.
    const std::size_t length = static_cast<std::size_t>(datagram[11] << 8 | datagram[12]);
    if (kHeader + length > datagram.size()) return false;
    datagram = datagram.subspan(kHeader + length);
  }
  return true;
}

struct DtlsClient::Impl {
  detail::SslPtr ssl;
  DatagramQueues queues;
  std::optional<Failure> failed;
  // Reused for every record: a fresh 64 KiB buffer per datagram costs more than the record.
  std::vector<std::uint8_t> plaintext;

  tl::expected<void, Failure> fail(Failure f) {
    failed = f;
    return tl::unexpected(f);
  }

  // Does nothing once the handshake is finished. Waiting for more datagrams counts as success, so
  // callers must ask SSL_is_init_finished to learn whether it completed.
  tl::expected<void, Failure> advance_handshake() {
    if (SSL_is_init_finished(ssl.get())) return {};
    const int ret = SSL_do_handshake(ssl.get());
    if (ret == 1) return {};
    if (auto f = detail::failure_of(ssl.get(), ret)) return fail(*f);
    return {};
  }
};

DtlsClient::DtlsClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
DtlsClient::DtlsClient(DtlsClient&&) noexcept = default;
DtlsClient& DtlsClient::operator=(DtlsClient&&) noexcept = default;
DtlsClient::~DtlsClient() = default;

tl::expected<DtlsClient, Error> DtlsClient::create(const ClientConfig& config,
                                                   const ServerName& name, Time) {
  if (config.protocol() != Protocol::Dtls || datagram_method() == nullptr) {
    return tl::unexpected(Error::Config);
  }
  auto ssl = detail::new_session(config, name);
  if (!ssl) return tl::unexpected(ssl.error());
  auto impl = std::make_unique<Impl>();
  impl->ssl = std::move(*ssl);
  BIO* bio = BIO_new(datagram_method());
  if (bio == nullptr) return tl::unexpected(Error::Session);
  // The BIO keeps a raw pointer into Impl. Impl lives on the heap, so moving the DtlsClient does
  // not move the queues.
  BIO_set_data(bio, &impl->queues);
  // The session owns the BIO from here on, so the later error returns must not free it.
  SSL_set_bio(impl->ssl.get(), bio, bio);  // one BIO serves both directions
  // With this option OpenSSL keeps the MTU set below and does not ask the BIO for one.
  SSL_set_options(impl->ssl.get(), SSL_OP_NO_QUERY_MTU);
  if (SSL_set_mtu(impl->ssl.get(), kMtu) <= 0) {
    ERR_clear_error();
    return tl::unexpected(Error::Session);
  }
  // The first step writes the ClientHello to the outgoing queue and then stops for want of input,
  // which is not a failure.
  if (!impl->advance_handshake()) return tl::unexpected(Error::Session);
  return DtlsClient(std::move(impl));
}

tl::expected<void, Failure> DtlsClient::receive(std::span<const std::uint8_t> datagram, Time,
                                                std::vector<std::vector<std::uint8_t>>& messages) {
  if (impl_->failed) return tl::unexpected(*impl_->failed);
  if (impl_->queues.in.size() >= kMaxQueued) return {};
  impl_->queues.in.emplace_back(datagram.begin(), datagram.end());
  if (auto r = impl_->advance_handshake(); !r) return r;
  // No early return when the handshake has just completed: the same datagram may also carry
  // application records, which the loop below reads.
  if (!SSL_is_init_finished(impl_->ssl.get())) return {};
  auto& buf = impl_->plaintext;
  if (buf.empty()) buf.resize(1 << 16);
  while (true) {
    // One SSL_read returns data of at most one record, and a record holds at most 16,384 bytes of
    // plaintext, so the buffer never splits one. The loop runs until OpenSSL wants more input or
    // fails; messages appended before a failure stay with the caller.
    const int ret = SSL_read(impl_->ssl.get(), buf.data(), static_cast<int>(buf.size()));
    if (ret > 0) {
      messages.emplace_back(buf.begin(), buf.begin() + ret);
      continue;
    }
    if (auto f = detail::failure_of(impl_->ssl.get(), ret)) return impl_->fail(*f);
    return {};
  }
}

tl::expected<void, Failure> DtlsClient::send(std::span<const std::uint8_t> plaintext) {
  if (impl_->failed) return tl::unexpected(*impl_->failed);
  // This refusal and the size check below are not stored, so the session stays usable after them.
  if (!SSL_is_init_finished(impl_->ssl.get())) return tl::unexpected(Failure::NotReady);
  if (plaintext.size() > INT_MAX) return tl::unexpected(Failure::Protocol);
  const int ret = SSL_write(impl_->ssl.get(), plaintext.data(), static_cast<int>(plaintext.size()));
  if (ret > 0) return {};
  return impl_->fail(detail::failure_of(impl_->ssl.get(), ret).value_or(Failure::Protocol));
}

std::optional<std::vector<std::uint8_t>> DtlsClient::poll_transmit() {
  auto& out = impl_->queues.out;
  if (out.empty()) return std::nullopt;
  auto datagram = std::move(out.front());
  out.pop_front();
  return datagram;
}

std::optional<DtlsClient::Time> DtlsClient::next_timeout(Time now) const {
  if (impl_->failed) return std::nullopt;
  timeval left{};
  if (DTLSv1_get_timeout(impl_->ssl.get(), &left) != 1) return std::nullopt;
  // OpenSSL reports the time left, not a deadline: 1 s and 500,000 µs give now + 1.5 s.
  return now + std::chrono::seconds(left.tv_sec) + std::chrono::microseconds(left.tv_usec);
}

tl::expected<void, Failure> DtlsClient::handle_timeout(Time) {
  if (impl_->failed) return tl::unexpected(*impl_->failed);
  const int ret = DTLSv1_handle_timeout(impl_->ssl.get());
  // 0 means the timer had not expired and a positive value that the flight was sent again, so
  // calling early is harmless.
  if (ret < 0) {
    ERR_clear_error();
    return impl_->fail(SSL_get_verify_result(impl_->ssl.get()) != X509_V_OK
                           ? Failure::CertificateRefused
                           : Failure::Protocol);
  }
  return {};
}

bool DtlsClient::handshake_complete() const {
  return SSL_is_init_finished(impl_->ssl.get()) == 1;
}

std::optional<Failure> DtlsClient::failure() const {
  return impl_->failed;
}

bool DtlsClient::certificate_refused() const {
  return impl_->failed == Failure::CertificateRefused;
}

void DtlsClient::close() {
  if (impl_->failed || !SSL_is_init_finished(impl_->ssl.get())) return;
  // Only our close alert is queued; the peer's is not awaited, so the result is ignored.
  SSL_shutdown(impl_->ssl.get());
  ERR_clear_error();
}

}  // namespace tls
