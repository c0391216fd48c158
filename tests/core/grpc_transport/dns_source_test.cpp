/*
 * Tests where protected lookups get their name servers and what happens when a socket is refused.
 * A source holds an explicit server list or none and hands out snapshots of it; a resolver is
 * built from a list or from a resolver configuration file; a provider opens the sockets
 * themselves. Coroutines run to their result on a test runtime, while a recording protector, built
 * with true to refuse sockets, counts how often it is asked.
 */
#include "core/grpc_transport/protected_dns.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "tests/core/grpc_transport/test_util.h"

namespace orvane::grpc_transport {
namespace {

namespace asio = boost::asio;
using transport_test::RecordingProtector;

TEST(ProtectedDnsSourceTest, ParsesServerTextsStrictly) {
  auto system = ProtectedDnsSource::create({});
  ASSERT_TRUE(system);
  auto snap = system->snapshot();
  ASSERT_TRUE(snap);
  // Two layers are checked: the snapshot itself succeeds, and the optional inside is empty because
  // no explicit servers were given.
  EXPECT_FALSE(snap->has_value());
  EXPECT_EQ(system->debug(), "ProtectedDnsSource { explicit_server_count: None }");

  auto both = ProtectedDnsSource::create({"192.0.2.53", "2001:db8::53"});
  ASSERT_TRUE(both);
  // The debug text gives the number of servers and leaves their addresses out.
  EXPECT_EQ(both->debug(), "ProtectedDnsSource { explicit_server_count: Some(2) }");

  for (const char* bad :
       {"192.0.2.53:53", "[2001:db8::1]", "fe80::1%eth0", " 192.0.2.1", "dns.example", ""}) {
    // The bad text is paired with a valid address, so one unusable entry must fail the whole list
    // instead of being skipped. A port, brackets, a zone suffix, a leading space, a host name and
    // an empty text each count as unusable.
    auto source = ProtectedDnsSource::create({"192.0.2.1", bad});
    ASSERT_FALSE(source) << bad;
    EXPECT_EQ(source.error(), ProtectedDnsError::InvalidServerConfiguration);
  }
  EXPECT_EQ(to_string(ProtectedDnsError::InvalidServerConfiguration),
            "protected DNS server configuration is invalid");
}

TEST(ProtectedDnsSourceTest, UpdatesAreSharedAndEmptyUpdatesRefused) {
  auto source = ProtectedDnsSource::create({});
  ASSERT_TRUE(source);
  // The copy shares its configuration with the source, so the test changes one and reads the
  // other, in both directions.
  auto copy = *source;
  EXPECT_EQ(source->update_name_servers({}).error(), ProtectedDnsError::InvalidServerConfiguration);
  // The refused update leaves the state as it was: still no explicit list.
  EXPECT_FALSE(copy.snapshot()->has_value());

  ASSERT_TRUE(source->update_name_servers({asio::ip::make_address("192.0.2.7")}));
  auto snap = copy.snapshot();
  ASSERT_TRUE(snap && snap->has_value());
  // The two stars unwrap the expected and then the optional; the arrow reaches the list, which now
  // holds the one address.
  EXPECT_EQ((**snap)->size(), 1u);

  copy.poison();
  EXPECT_EQ(source->snapshot().error(), ProtectedDnsError::ResolverInitialization);
  // A valid update does not bring a poisoned source back; it fails with the same error as a
  // snapshot.
  EXPECT_EQ(source->update_name_servers({asio::ip::make_address("192.0.2.8")}).error(),
            ProtectedDnsError::ResolverInitialization);
  EXPECT_EQ(source->debug(), "ProtectedDnsSource { configuration: \"unavailable\" }");
}

TEST(ProtectedDnsSourceTest, LiteralsResolveWithoutTrafficEvenWhenPoisoned) {
  transport_test::Runtime runtime;
  auto source = ProtectedDnsSource::create({"127.0.0.1"});
  ASSERT_TRUE(source);
  source->poison();
  // This protector refuses every socket, so a literal that needed one would fail here, and the
  // count of 0 at the end confirms that none was requested.
  auto protector = std::make_shared<RecordingProtector>(true);
  auto v4 = runtime.run(source->resolve("192.0.2.10", 443, protector));
  ASSERT_TRUE(v4);
  EXPECT_EQ(*v4, (std::vector<Endpoint>{{asio::ip::make_address("192.0.2.10"), 443}}));
  auto v6 = runtime.run(source->resolve("2001:db8::1", 8443, protector));
  ASSERT_TRUE(v6);
  EXPECT_EQ(v6->front().address().to_string(), "2001:db8::1");
  // In brackets it is no literal: it needs the (poisoned) source.
  EXPECT_EQ(runtime.run(source->resolve("[2001:db8::1]", 1, protector)).error(),
            ProtectedDnsError::ResolverInitialization);
  EXPECT_EQ(protector->calls(), 0u);
}

TEST(ProtectedResolverTest, RefusedSocketsFailTheLookupAndEmptyListsAreRefused) {
  transport_test::Runtime runtime;
  auto protector = std::make_shared<RecordingProtector>(true);
  EXPECT_EQ(ProtectedResolver::from_name_servers({}, protector).error(),
            ProtectedDnsError::SystemConfigurationUnavailable);
  auto resolver =
      ProtectedResolver::from_name_servers({asio::ip::make_address("127.0.0.1")}, protector);
  ASSERT_TRUE(resolver);
  EXPECT_EQ(resolver->debug(), "ProtectedResolver(..)");
  auto result = runtime.run(resolver->resolve("name.example", 443));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), ProtectedDnsError::LookupFailed);
  // A lower bound, because the lookup may try more than one socket before it gives up. It shows
  // that the failure came after the protector was asked.
  EXPECT_GE(protector->calls(), 1u);
}

TEST(ProtectedRuntimeProviderTest, RefusedSocketsFailWithTheFixedTextAndUdpStaysUnconnected) {
  transport_test::Runtime runtime;
  // Port 0 lets the system choose a free local port, which is why the bound socket is later
  // checked for a port other than 0.
  const asio::ip::udp::endpoint any(asio::ip::make_address("127.0.0.1"), 0);
  const asio::ip::udp::endpoint server(asio::ip::make_address("127.0.0.1"), 53);
  ProtectedRuntimeProvider refusing(std::make_shared<RecordingProtector>(true));
  // The lambda captures nothing and takes its arguments by value, so they are copied into the
  // coroutine frame and stay valid across each suspension.
  auto refused = [](ProtectedRuntimeProvider p, asio::ip::udp::endpoint local,
                    asio::ip::udp::endpoint to) -> asio::awaitable<std::vector<IoError>> {
    std::vector<IoError> errors;
    const Endpoint server(to.address(), to.port());
    auto tcp = co_await p.connect_tcp(server, std::nullopt);
    if (!tcp) errors.push_back(tcp.error());
    auto udp = co_await p.bind_udp(local, to);
    if (!udp) errors.push_back(udp.error());
    co_return errors;
  };
  auto errors = runtime.run(refused(refusing, any, server));
  // One error from the TCP connect and one from the UDP bind; a smaller size would mean that a
  // refused socket was handed out.
  ASSERT_EQ(errors.size(), 2u);
  for (const auto& e : errors) {
    // The protector's own message ("refused by test") is dropped.
    EXPECT_EQ(e.message(), "socket protection failed");
    EXPECT_EQ(e.code, std::errc::permission_denied);
  }

  auto protector = std::make_shared<RecordingProtector>();
  ProtectedRuntimeProvider provider(protector);
  auto bound = [](ProtectedRuntimeProvider p, asio::ip::udp::endpoint local,
                  asio::ip::udp::endpoint to) -> asio::awaitable<std::pair<bool, bool>> {
    auto udp = co_await p.bind_udp(local, to);
    if (!udp) co_return std::pair{false, false};
    boost::system::error_code ec;
    // Asking for the peer of an unconnected socket fails, and the overload with an error code
    // reports that without throwing. The failure is the expected result, returned as the second
    // value of the pair.
    udp->remote_endpoint(ec);
    co_return std::pair{udp->local_endpoint().port() != 0, ec.failed()};
  };
  auto [has_port, unconnected] = runtime.run(bound(provider, any, server));
  EXPECT_TRUE(has_port);
  EXPECT_TRUE(unconnected);
  // One bind shows the protector exactly one socket.
  EXPECT_EQ(protector->calls(), 1u);
}

TEST(ProtectedResolverTest, SystemConfigurationWithoutServersIsUnavailable) {
  auto protector = std::make_shared<RecordingProtector>();
  // The process id in the name keeps test processes running at the same time from overwriting each
  // other's file.
  const auto path = std::filesystem::temp_directory_path() /
                    ("orvane-resolv-" + std::to_string(::getpid()) + ".conf");
  { std::ofstream(path) << "search example.com\noptions ndots:1\n"; }
  // The file can be read but has no nameserver line, which gives the same error as the missing
  // file below.
  EXPECT_EQ(ProtectedResolver::from_system_config(protector, path.string()).error(),
            ProtectedDnsError::SystemConfigurationUnavailable);
  EXPECT_EQ(ProtectedResolver::from_system_config(protector, "/nonexistent/resolv.conf").error(),
            ProtectedDnsError::SystemConfigurationUnavailable);
  { std::ofstream(path) << "nameserver 192.0.2.53\n"; }
  // Opening the stream again truncated the file, so the nameserver line is now its only content.
  // The temporary stream closes at the end of its statement, so the text is written out before the
  // resolver reads it.
  EXPECT_TRUE(ProtectedResolver::from_system_config(protector, path.string()));
  std::filesystem::remove(path);
}

}  // namespace
}  // namespace orvane::grpc_transport
