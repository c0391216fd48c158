/*
 * Runs the TLS and DTLS clients against an OpenSSL server in the same process, with no sockets and
 * no threads. A test carries the bytes by hand: what the client queues goes into the server's
 * exchange(), and what that returns goes back into the client's receive(). The two handshake
 * helpers repeat this until the sides agree or the client fails, and data and close checks build
 * on the result. Server and client configurations draw on one shared set of test certificates, so
 * trust succeeds or fails by which roots a test passes. Smaller tests cover name parsing, root
 * loading and DTLS record framing without a server.
 */
#include "lib/tls/tls.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/turn/test_pki.h"

namespace tls {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;

Bytes bytes_of(std::string_view s) {
  return Bytes(s.begin(), s.end());
}

// Built on first use and kept for the whole run, so the server's certificate and the CA handed to
// clients come from the same set. The reference stays valid for every test.
const testing_turn::TestPki& pki() {
  static const auto value = testing_turn::make_test_pki({"turn.test"}, {"127.0.0.1"});
  return value;
}

// An in-process server on memory BIOs with the test certificate.
class Server {
 public:
  explicit Server(bool dtls) {
    ctx_ = SSL_CTX_new(dtls ? DTLS_server_method() : TLS_server_method());
    // The memory BIO reads the PEM text in place without copying it, which works because pki()
    // outlives it.
    BIO* cert_bio = BIO_new_mem_buf(pki().cert_pem.data(), static_cast<int>(pki().cert_pem.size()));
    X509* cert = PEM_read_bio_X509(cert_bio, nullptr, nullptr, nullptr);
    BIO* key_bio = BIO_new_mem_buf(pki().key_pem.data(), static_cast<int>(pki().key_pem.size()));
    EVP_PKEY* key = PEM_read_bio_PrivateKey(key_bio, nullptr, nullptr, nullptr);
    SSL_CTX_use_certificate(ctx_, cert);
    SSL_CTX_use_PrivateKey(ctx_, key);
    // The context took its own references to the certificate and key, so the local ones are
    // released here.
    X509_free(cert);
    EVP_PKEY_free(key);
    BIO_free(cert_bio);
    BIO_free(key_bio);
    ssl_ = SSL_new(ctx_);
    in_ = BIO_new(BIO_s_mem());
    out_ = BIO_new(BIO_s_mem());
    // An empty memory BIO would otherwise report end of file, and OpenSSL would take a pause
    // between flights for a lost connection. With -1 it asks for a retry instead.
    BIO_set_mem_eof_return(in_, -1);
    // Ownership of both BIOs passes to ssl_, so the destructor frees only the session and the
    // context. in_ and out_ stay usable as plain pointers until then.
    SSL_set_bio(ssl_, in_, out_);
    if (dtls) {
      // A memory BIO has no path MTU to query, so the query is turned off and a fixed size is set
      // for splitting handshake flights.
      SSL_set_options(ssl_, SSL_OP_NO_QUERY_MTU);
      SSL_set_mtu(ssl_, 1200);
    }
    SSL_set_accept_state(ssl_);
  }
  ~Server() {
    SSL_free(ssl_);
    SSL_CTX_free(ctx_);
  }

  // Feeds bytes (one datagram for DTLS) and returns what the server sends back.
  Bytes exchange(const Bytes& in) {
    if (!in.empty()) BIO_write(in_, in.data(), static_cast<int>(in.size()));
    // The result is ignored on purpose: in mid-handshake the call fails just because it wants more
    // input, and once the handshake is done it has nothing to do.
    SSL_do_handshake(ssl_);
    char buf[4096];
    int n;
    // Takes all the plaintext now available. The loop ends on zero or a negative value, so waiting
    // for input, a close and an error look alike here; tests judge by received() and by the
    // client's state.
    while ((n = SSL_read(ssl_, buf, sizeof buf)) > 0)
      received_.append(buf, static_cast<std::size_t>(n));
    // OpenSSL's error queue belongs to the thread, which the client shares. Entries left by the
    // server could be taken for a failure of the next SSL call.
    ERR_clear_error();
    return drain();
  }
  Bytes send(std::string_view text) {
    SSL_write(ssl_, text.data(), static_cast<int>(text.size()));
    return drain();
  }
  // A single call is enough to queue the close_notify alert; the client's own alert is not
  // awaited.
  Bytes shutdown() {
    SSL_shutdown(ssl_);
    return drain();
  }
  // Null when the client sent no server name, which is what the IP address cases check.
  const char* sni() const { return SSL_get_servername(ssl_, TLSEXT_NAMETYPE_host_name); }
  bool established() const { return SSL_is_init_finished(ssl_) == 1; }
  std::string& received() { return received_; }

 private:
  // Sizes the buffer by what is pending and empties the BIO in one read. A memory BIO keeps no
  // datagram boundaries, so a DTLS flight of several records comes back as one joined block.
  Bytes drain() {
    Bytes out(BIO_ctrl_pending(out_));
    if (!out.empty()) BIO_read(out_, out.data(), static_cast<int>(out.size()));
    return out;
  }
  SSL_CTX* ctx_;
  SSL* ssl_;
  BIO* in_;
  BIO* out_;
  std::string received_;
};

ClientConfig config_with(Protocol protocol, std::string_view roots_pem) {
  auto roots = RootStore::from_pem(roots_pem);
  EXPECT_TRUE(roots);
  auto config = ClientConfig::create(protocol, *roots);
  EXPECT_TRUE(config);
  return *config;
}

// Runs the TLS handshake to its end; returns the client's failure, if any.
std::optional<Failure> tls_handshake(TlsClient& client, Server& server) {
  // The limit of ten rounds keeps a stalled handshake from hanging the test. A stall also returns
  // no failure, so a caller that needs success checks handshake_complete() as well.
  for (int round = 0; round < 10 && !client.failure(); ++round) {
    Bytes out;
    client.take_outgoing(out);
    Bytes back = server.exchange(out);
    // Both conditions are needed: the client can be complete while its last flight or the server's
    // reply to it is still to be carried over.
    if (back.empty() && client.handshake_complete()) break;
    (void)client.receive(back);
  }
  return client.failure();
}

// Stops at a zero count or at an error without telling them apart.
std::string read_all(TlsClient& client) {
  std::string text;
  // The 11 bytes of "from server" need two reads, 7 and then 4, so the client has to keep the rest
  // of a record between calls.
  std::uint8_t buf[7];  // small reads on purpose
  while (true) {
    auto n = client.read(buf);
    if (!n || *n == 0) break;
    text.append(reinterpret_cast<char*>(buf), *n);
  }
  return text;
}

TEST(ServerNameRules, DnsNamesIpLiteralsAndRefusals) {
  struct Case {
    std::string_view host;
    bool ok;
    bool ip;
    std::string_view text;
  };
  // One trailing dot is dropped and letter case is kept; brackets around an IPv6 address are
  // removed. A name whose last label is numeric but which is no full address, such as "1.2.3" or
  // "host.123", is refused. The last row gives its length, 18, so that the view includes the NUL
  // and the text after it; cut at the NUL it would read as a valid address.
  const Case cases[] = {
      {"turn.example.com", true, false, "turn.example.com"},
      {"Turn.Example.COM.", true, false, "Turn.Example.COM"},
      {"under_score.test", true, false, "under_score.test"},
      {"10.1.2.3", true, true, "10.1.2.3"},
      {"[2001:db8::1]", true, true, "2001:db8::1"},
      {"2001:db8::1", true, true, "2001:db8::1"},
      {"1.2.3", false, false, ""},
      {"", false, false, ""},
      {"-bad.test", false, false, ""},
      {"bad-.test", false, false, ""},
      {"a..b", false, false, ""},
      {"host.123", false, false, ""},
      {"sp ace.test", false, false, ""},
      {std::string_view("x."), true, false, "x"},
      {std::string_view("10.0.0.1\0evil.test", 18), false, false, ""},
  };
  for (const auto& c : cases) {
    auto name = ServerName::parse(c.host);
    ASSERT_EQ(name.has_value(), c.ok) << c.host;
    if (!c.ok) {
      EXPECT_EQ(name.error(), Error::InvalidServerName);
      continue;
    }
    EXPECT_EQ(name->is_ip(), c.ip) << c.host;
    EXPECT_EQ(name->text(), c.text) << c.host;
  }
  // A DNS label holds at most 63 bytes, so the two lines test both sides of that limit.
  EXPECT_FALSE(ServerName::parse(std::string(64, 'a') + ".test"));
  EXPECT_TRUE(ServerName::parse(std::string(63, 'a') + ".test"));
}

TEST(RootStoreLoading, PemDerAndRefusals) {
  auto both = RootStore::from_pem(pki().ca_pem + pki().cert_pem);
  ASSERT_TRUE(both);
  EXPECT_EQ(both->size(), 2u);
  EXPECT_TRUE(RootStore::from_pem("")->empty());

  std::string broken = pki().ca_pem;
  // '!' is not in the base64 alphabet, so the body can't be decoded.
  broken[broken.size() / 2] = '!';
  EXPECT_EQ(RootStore::from_pem(broken).error(), Error::BadCertificate);

  const std::vector<Bytes> der = {pki().ca_der};
  EXPECT_EQ(RootStore::from_der(der)->size(), 1u);
  // The second entry announces three content bytes and has one. A single bad entry fails the whole
  // list, although the first one is good.
  const std::vector<Bytes> bad_der = {pki().ca_der, {0x30, 0x03, 0x01}};
  EXPECT_EQ(RootStore::from_der(bad_der).error(), Error::BadCertificate);

  EXPECT_EQ(RootStore::load_file("/nonexistent/bundle.pem").error(), Error::RootsUnreadable);
  EXPECT_GT(RootStore::built_in().size(), 50u);
  // Equal handles show that repeated calls share one store.
  EXPECT_EQ(RootStore::built_in().native(), RootStore::built_in().native());
}

TEST(TlsClientSession, HandshakeDataBothWaysAndClose) {
  Server server(false);
  auto client =
      TlsClient::create(config_with(Protocol::Tls, pki().ca_pem), *ServerName::parse("turn.test"));
  ASSERT_TRUE(client);
  ASSERT_TRUE(client->write(bytes_of("early ")));  // held until the handshake completes
  ASSERT_EQ(tls_handshake(*client, server), std::nullopt);
  ASSERT_TRUE(client->handshake_complete());
  EXPECT_STREQ(server.sni(), "turn.test");

  ASSERT_TRUE(client->write(bytes_of("hello")));
  Bytes out;
  client->take_outgoing(out);
  ASSERT_TRUE(client->receive(server.exchange(out)));
  EXPECT_EQ(server.received(), "early hello");

  ASSERT_TRUE(client->receive(server.send("from server")));
  EXPECT_EQ(read_all(*client), "from server");

  ASSERT_TRUE(client->receive(server.shutdown()));
  // Reuses out as a one-byte buffer; it still holds the record sent above, so it is not empty. The
  // close shows up in this read, while the receive() that brought the alert succeeded.
  auto n = client->read(std::span<std::uint8_t>(out.data(), 1));
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error(), Failure::Closed);
  EXPECT_EQ(client->failure(), Failure::Closed);
}

TEST(TlsClientSession, CertificateChecks) {
  struct Case {
    std::string_view name;
    bool trusted;
    std::optional<Failure> outcome;
    const char* sni;
  };
  const Case cases[] = {
      {"turn.test", true, std::nullopt, "turn.test"},
      {"127.0.0.1", true, std::nullopt, nullptr},  // IP names send no SNI
      {"other.test", true, Failure::CertificateRefused, "other.test"},
      {"127.0.0.2", true, Failure::CertificateRefused, nullptr},
      {"turn.test", false, Failure::CertificateRefused, "turn.test"},
  };
  // Same host name under a different CA, so the refusal in the last row can come only from the
  // chain and not from the name.
  const auto other = testing_turn::make_test_pki({"turn.test"}, {});
  for (const auto& c : cases) {
    Server server(false);
    auto client =
        TlsClient::create(config_with(Protocol::Tls, c.trusted ? pki().ca_pem : other.ca_pem),
                          *ServerName::parse(c.name));
    ASSERT_TRUE(client);
    EXPECT_EQ(tls_handshake(*client, server), c.outcome) << c.name;
    if (c.sni == nullptr) {
      EXPECT_EQ(server.sni(), nullptr) << c.name;
    } else {
      EXPECT_STREQ(server.sni(), c.sni) << c.name;
    }
    // A failed session stays failed.
    if (c.outcome) {
      EXPECT_EQ(client->write(bytes_of("x")).error(), *c.outcome);
    }
  }
  // An empty store trusts nothing, not even what the system trusts.
  Server server(false);
  auto client = TlsClient::create(config_with(Protocol::Tls, ""), *ServerName::parse("turn.test"));
  EXPECT_EQ(tls_handshake(*client, server), Failure::CertificateRefused);
}

TEST(TlsClientSession, GarbageFromTheServerIsAProtocolFailure) {
  auto client =
      TlsClient::create(config_with(Protocol::Tls, pki().ca_pem), *ServerName::parse("turn.test"));
  ASSERT_TRUE(client);
  // The first byte, 'H', is no TLS record type, so the input fails before any handshake message is
  // read.
  auto r = client->receive(bytes_of("HTTP/1.1 400 Bad Request\r\n\r\n"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), Failure::Protocol);
}

// Ends once the server is established, then delivers what the client still has queued. The clock
// stands still at now, so no retransmission falls due, and application messages received on the
// way are dropped.
std::optional<Failure> dtls_handshake(DtlsClient& client, Server& server, Clock::time_point now) {
  std::vector<Bytes> messages;
  for (int round = 0; round < 10 && !client.failure() && !server.established(); ++round) {
    while (auto datagram = client.poll_transmit()) {
      Bytes back = server.exchange(*datagram);
      if (!back.empty()) (void)client.receive(back, now, messages);
    }
  }
  while (auto datagram = client.poll_transmit()) server.exchange(*datagram);
  return client.failure();
}

TEST(DtlsClientSession, HandshakeTimerDataAndClose) {
  Server server(true);
  const auto now = Clock::now();
  auto client = DtlsClient::create(config_with(Protocol::Dtls, pki().ca_pem),
                                   *ServerName::parse("turn.test"), now);
  ASSERT_TRUE(client);
  // Unlike the TLS client's write(), which holds early data, a DTLS send before the handshake is
  // refused.
  EXPECT_EQ(client->send(bytes_of("too early")).error(), Failure::NotReady);
  // The ClientHello is out and its retransmission is scheduled about a second later.
  auto timeout = client->next_timeout(now);
  ASSERT_TRUE(timeout);
  EXPECT_GT(*timeout, now + std::chrono::milliseconds(500));
  EXPECT_LE(*timeout, now + std::chrono::seconds(2));

  ASSERT_EQ(dtls_handshake(*client, server, now), std::nullopt);
  ASSERT_TRUE(client->handshake_complete());
  EXPECT_STREQ(server.sni(), "turn.test");
  EXPECT_FALSE(client->next_timeout(now));

  ASSERT_TRUE(client->send(bytes_of("one")));
  ASSERT_TRUE(client->send(bytes_of("two")));
  while (auto d = client->poll_transmit()) server.exchange(*d);
  EXPECT_EQ(server.received(), "onetwo");

  std::vector<Bytes> messages;
  ASSERT_TRUE(client->receive(server.send("back"), now, messages));
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0], bytes_of("back"));

  client->close();
  auto alert = client->poll_transmit();
  ASSERT_TRUE(alert);
  EXPECT_EQ((*alert)[0], 21);  // an alert record
}

TEST(DtlsClientSession, WrongNameIsACertificateRefusal) {
  Server server(true);
  const auto now = Clock::now();
  auto client = DtlsClient::create(config_with(Protocol::Dtls, pki().ca_pem),
                                   *ServerName::parse("wrong.test"), now);
  ASSERT_TRUE(client);
  EXPECT_EQ(dtls_handshake(*client, server, now), Failure::CertificateRefused);
  EXPECT_TRUE(client->certificate_refused());
}

TEST(DtlsRecords, WholeRecordsOnly) {
  // Builds the 13-byte header of type, version, epoch, sequence number and big-endian length, then
  // that many filler bytes. A length of 20 is stored as 0x00, 0x14 and gives 33 bytes in all.
  auto record = [](std::uint8_t type, std::uint16_t length) {
    Bytes r = {type, 0xFE, 0xFD, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0};
    r[11] = static_cast<std::uint8_t>(length >> 8);
    r[12] = static_cast<std::uint8_t>(length);
    r.resize(13 + length, 0xAA);
    return r;
  };
  Bytes two = record(22, 5);
  const Bytes app = record(23, 20);
  two.insert(two.end(), app.begin(), app.end());
  Bytes past_end = record(23, 20);
  // The header still announces 20 bytes but 19 follow.
  past_end.pop_back();
  Bytes wrong_version = record(23, 4);
  wrong_version[1] = 0xFD;
  Bytes trailing = record(21, 2);
  trailing.push_back(0);
  // Types 20 and 23 pass while their neighbours 19 and 24 fail. The row of thirteen 0x17 bytes has
  // a valid type, 23, but a wrong version and a length far past its end. The trailing row leaves
  // one byte, too few for another header.
  const std::pair<Bytes, bool> cases[] = {
      {two, true},
      {record(20, 1), true},
      {Bytes(13, 0x17), false},
      {past_end, false},
      {wrong_version, false},
      {trailing, false},
      {record(24, 4), false},
      {Bytes{}, false},
      {record(19, 4), false},
  };
  for (const auto& [datagram, expected] : cases) {
    EXPECT_EQ(is_dtls_records(datagram), expected) << datagram.size();
  }
}

TEST(ClientConfigs, ProtocolMismatchIsRefused) {
  auto tls_config = config_with(Protocol::Tls, pki().ca_pem);
  auto name = *ServerName::parse("turn.test");
  // The mismatch is reported by create() itself, in both directions, before any bytes are
  // exchanged.
  EXPECT_EQ(DtlsClient::create(tls_config, name, Clock::now()).error(), Error::Config);
  EXPECT_EQ(TlsClient::create(config_with(Protocol::Dtls, pki().ca_pem), name).error(),
            Error::Config);
}

}  // namespace
}  // namespace tls
