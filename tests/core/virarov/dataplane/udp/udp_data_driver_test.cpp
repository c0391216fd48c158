/*
 * Exercises the UDP driver over loopback sockets and the audit that counts protected sockets.
 * Datagrams are sorted by their first bytes, a refused protect hook must leave neither a
 * descriptor nor a hit, and two bound drivers exchange datagrams singly and then in batches. The
 * audit tests need no real socket: one calls a wrapped hook with plain numbers, the other damages
 * copies of the socket catalogue and expects an exact message for each damage.
 */
#include "core/virarov/dataplane/udp/udp_data_driver.h"

#include <dirent.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

#include "core/virarov/dataplane/udp/protect_audit.h"

namespace {

using namespace orvane::virarov::dataplane::udp;
using namespace orvane::virarov::dataplane::protect_audit;
using Bytes = std::vector<std::uint8_t>;

// Port 0 lets the kernel pick a free port at each bind, so tests ask local_addr() for the real
// one.
const net::SocketAddress kLoopback = *net::SocketAddress::parse("127.0.0.1:0");

// The count includes the "." and ".." entries and the descriptor opendir itself holds. These add
// the same amount each time, so only a comparison of two counts has a meaning.
std::size_t open_descriptors() {
  std::size_t n = 0;
  if (DIR* dir = ::opendir("/proc/self/fd")) {
    while (::readdir(dir)) ++n;
    ::closedir(dir);
  }
  return n;
}

TEST(UdpDataDriver, TellsStunFromWireGuard) {
  const Bytes cookie{0x00, 0x01, 0x00, 0x00, 0x21, 0x12, 0xA4, 0x42};
  // Resizing either cuts the copy or fills it with zeros after the cookie. The first byte is
  // replaced beforehand, so length and leading bits can be varied independently.
  auto padded = [&](std::size_t len, std::uint8_t first) {
    Bytes b = cookie;
    b[0] = first;
    b.resize(len);
    return b;
  };
  struct Case {
    const char* name;
    Bytes datagram;
    bool stun;
    bool wireguard;
  };
  // The rows sit on the boundaries. STUN needs 20 bytes, the cookie at offset 4 and the top two
  // bits clear: 0x3F passes and 0x40 does not. WireGuard needs four bytes, a type from 1 to 4 and
  // three zero bytes after it, so types 0 and 5 fail just outside the range. A datagram may match
  // neither.
  const std::vector<Case> cases = {
      {"19-byte cookie", padded(19, 0x00), false, false},
      {"20-byte binding request", padded(20, 0x00), true, false},
      {"first byte 0x40", padded(20, 0x40), false, false},
      {"first byte 0x3F", padded(20, 0x3F), true, false},
      {"no cookie", Bytes(20, 0), false, false},
      {"handshake initiation", {0x01, 0x00, 0x00, 0x00}, false, true},
      {"transport data", {0x04, 0x00, 0x00, 0x00, 0xff}, false, true},
      {"type 5", {0x05, 0x00, 0x00, 0x00}, false, false},
      {"type 0", {0x00, 0x00, 0x00, 0x00}, false, false},
      {"reserved byte set", {0x01, 0x00, 0x00, 0x01}, false, false},
      {"three bytes", {0x01, 0x00, 0x00}, false, false},
      {"empty", {}, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(UdpDataDriver::is_stun(c.datagram), c.stun) << c.name;
    EXPECT_EQ(UdpDataDriver::is_likely_wireguard(c.datagram), c.wireguard) << c.name;
  }
}

TEST(UdpDataDriver, RefusedProtectionFailsAndLeavesNoSocket) {
  // Taken before the bind, so that a socket left open by the failing path shows up as a higher
  // count below.
  const auto before = open_descriptors();
  auto audit = std::make_shared<SocketProtectAudit>();
  auto driver = UdpDataDriver::bind_audited(kLoopback, [](int) { return false; }, audit);
  ASSERT_FALSE(driver);
  EXPECT_EQ(driver.error().io.code, std::errc::permission_denied);
  EXPECT_EQ(to_string(driver.error()),
            "udp bind: protect_socket refused the shared UDP socket after bind");
  EXPECT_EQ(open_descriptors(), before);
  EXPECT_EQ(audit->hits(SocketClass::IceSharedUdp), 0u);
}

TEST(UdpDataDriver, SendsAndReceivesSinglyAndInBatches) {
  auto audit = std::make_shared<SocketProtectAudit>();
  auto a = UdpDataDriver::bind_audited(kLoopback, [](int) { return true; }, audit);
  auto b = UdpDataDriver::bind(kLoopback, [](int) { return true; });
  ASSERT_TRUE(a && b);
  EXPECT_EQ(audit->hits(SocketClass::IceSharedUdp), 1u);
  // As root the buffers pass the system's limits (the kernel reports twice what was asked).
  for (const int option : {SO_RCVBUF, SO_SNDBUF}) {
    int size = 0;
    socklen_t len = sizeof size;
    ASSERT_EQ(::getsockopt(a->socket()->fd(), SOL_SOCKET, option, &size, &len), 0);
    if (::geteuid() == 0) {
      EXPECT_GE(size, kSocketBufferBytes) << option;
    }
  }

  Bytes buffer(2048);
  auto empty = b->recv_from(buffer);
  // Nothing has been sent yet, and the driver's socket must report that at once instead of
  // blocking; the batch call has to give the same error.
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().code, std::errc::resource_unavailable_try_again);
  DatagramBatch batch(8, 2048);
  EXPECT_EQ(b->recv_batch(batch).error().code, std::errc::resource_unavailable_try_again);

  const Bytes one{0x01, 0x00, 0x00, 0x00};
  ASSERT_EQ(a->send_to(one, b->local_addr()).value(), 4u);
  auto got = b->recv_from(buffer);
  ASSERT_TRUE(got);
  EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + got->len), one);
  EXPECT_EQ(got->source, a->local_addr());

  // 70 datagrams: two sendmmsg calls; received in batches of at most 8, in order.
  std::vector<Bytes> payloads;
  // Datagram i is 1 + i bytes long and filled with i, so the lengths run from 1 to 70. A loss, a
  // swap or a merge of two datagrams therefore changes the comparison at the end.
  for (std::uint8_t i = 0; i < 70; ++i) payloads.push_back(Bytes(1 + i, i));
  std::vector<OutDatagram> out;
  for (const auto& p : payloads) out.push_back({p, b->local_addr()});
  ASSERT_EQ(a->send_batch(out).value(), 70u);
  std::vector<Bytes> received;
  while (received.size() < 70) {
    auto n = b->recv_batch(batch);
    ASSERT_TRUE(n) << n.error().text;  // loopback delivers before sendmmsg returns
    // The batch was made with 8 slots, so draining 70 datagrams takes at least nine calls.
    ASSERT_LE(*n, 8u);
    for (std::size_t i = 0; i < *n; ++i) {
      received.emplace_back(batch.datagram(i).begin(), batch.datagram(i).end());
      EXPECT_EQ(batch.source_address(i), a->local_addr());
    }
  }
  EXPECT_EQ(received, payloads);
}

TEST(SocketProtectAudit, CountsOnlyAcceptedSockets) {
  auto audit = std::make_shared<SocketProtectAudit>();
  bool answer = false;
  // The inner hook captures answer by reference, so changing the variable changes what the already
  // wrapped hook returns. The refused call for 3 must not count, while the accepted calls for 3
  // and 4 make two.
  auto hook = SocketProtectAudit::wrap_hook(audit, SocketClass::DnsForwarderTcp,
                                            [&](int) { return answer; });
  EXPECT_FALSE(hook(3));
  answer = true;
  EXPECT_TRUE(hook(3));
  EXPECT_TRUE(hook(4));
  EXPECT_EQ(audit->hits(SocketClass::DnsForwarderTcp), 2u);
  for (std::size_t i = 0; i < kSocketClassCount; ++i) {
    if (static_cast<SocketClass>(i) != SocketClass::DnsForwarderTcp) {
      EXPECT_EQ(audit->hits(static_cast<SocketClass>(i)), 0u);
    }
  }
}

TEST(SocketProtectAudit, CatalogueChecks) {
  EXPECT_NO_THROW(assert_all_sockets_protected());
  EXPECT_EQ(to_string(SocketClass::ExplicitResolverDns), "ExplicitResolverDns");

  struct Case {
    const char* name;
    // The lambdas in the table capture nothing, which lets them convert to this plain function
    // pointer.
    void (*mutate)(std::array<SocketClass, kSocketClassCount>&,
                   std::array<SocketCatalogueEntry, kSocketClassCount>&);
    const char* message;
  };
  // Each row breaks one rule, and the message must match in full. The indexes are tied to the
  // order of the classes: entry 4 is IceSharedUdp, 7 is DnsProbe, 2 is RelayWsHome and 0 is
  // MgmtGrpc. Reordering the classes means updating these rows.
  const std::vector<Case> cases = {
      {"order", [](auto& all, auto&) { std::swap(all[0], all[1]); },
       "SocketClass::ALL out of order for MgmtGrpc"},
      {"empty site", [](auto&, auto& cat) { cat[4].protect_site = ""; },
       "socket class IceSharedUdp has empty protect_site"},
      {"no posture", [](auto&, auto& cat) { cat[7].opened = true; },
       "socket class DnsProbe is opened in MVP but has no protect posture — routing-loop hole"},
      {"todo", [](auto&, auto& cat) { cat[2].open_site = "TODO dial"; },
       "MVP socket RelayWsHome still TODO"},
      {"undocumented deferral",
       [](auto&, auto& cat) {
         cat[0].posture = ProtectPosture::ResolveDeferred;
         cat[0].notes = "later";
       },
       "resolve-deferred class MgmtGrpc must document the deferral in its notes"},
  };
  for (const auto& c : cases) {
    // Fresh copies for each row keep one mutation from reaching the next, so the reported message
    // belongs to this row alone.
    auto all = kAllSocketClasses;
    auto catalogue = kSocketCatalogue;
    c.mutate(all, catalogue);
    try {
      assert_all_sockets_protected(all, catalogue);
      ADD_FAILURE() << c.name << " passed";
    } catch (const std::logic_error& e) {
      EXPECT_EQ(std::string(e.what()), c.message) << c.name;
    }
  }
  auto catalogue = kSocketCatalogue;
  catalogue[0].posture = ProtectPosture::ResolveDeferred;
  // The posture that was refused with the notes "later" passes with this text, whose mixed case
  // shows that the wording need not be in lower case.
  catalogue[0].notes = "Name is RESOLVEd first";
  EXPECT_NO_THROW(assert_all_sockets_protected(kAllSocketClasses, catalogue));
}

}  // namespace
