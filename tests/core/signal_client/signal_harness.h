// Devices that run the signalling client against the fake rendezvous service, on one runtime and
// one manual clock: the tests move the client's time, never sleep for it.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <thread>

#include <boost/asio/ip/address.hpp>

#include "core/signal_client/stream.h"
#include "lib/async/manual_clock.h"
#include "lib/async/runtime.h"
#include "lib/async/task.h"
#include "tests/support/rendezvous/fake_rendezvous.h"

namespace orvane::signal_client::testing {

using stream::ClientEvent;
using RunResult = tl::expected<void, stream::ClientError>;

// `{}` is a tl::expected holding success, so whatever descriptor is passed in is accepted.
class AllowAll final : public grpc_transport::SocketProtector {
 public:
  tl::expected<void, grpc_transport::ProtectError> protect(int) override { return {}; }
};

// `run`, `events` and `shutdown` stay empty until Harness::start fills them, so a test that reads
// events must have started the device. The destructor needs the runtime still running, so a Device
// must be destroyed before the Harness that made it.
struct Device {
  encryption::PrivateKey key = encryption::PrivateKey::generate();
  std::shared_ptr<stream::Client> client;
  std::optional<async::Receiver<ClientEvent>> events;
  std::optional<async::WatchSender<bool>> shutdown;
  async::Task<RunResult> run;

  // Ends the run while the runtime still runs: a run left waiting on the manual clock would
  // never be resumed nor destroyed.
  ~Device() {
    if (!run.valid()) return;
    // Dropping the sender closes the watch channel, and that is the request to stop; abort follows
    // only when ten seconds pass without an end.
    shutdown.reset();
    if (!wait_finished()) {
      run.abort();
      wait_finished();
    }
  }
  // Polls in real time because the manual clock stands still unless a test moves it. The closing
  // read of is_finished still counts a run that ended just as the deadline passed.
  bool wait_finished() {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!run.is_finished() && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return run.is_finished();
  }

  const std::string& id() const { return client->peer_id(); }
  encryption::PublicKey public_key() const { return key.public_key(); }
  std::span<const std::uint8_t, 32> secret() const { return key.bytes(); }
};

class Harness {
 public:
  // Members are destroyed in reverse order, so the runtime goes before the fake service that its
  // connections talk to.
  rendezvous_test::FakeRendezvous fake;
  async::Runtime runtime{"signal-test", 2};
  std::shared_ptr<async::ManualClock> clock = std::make_shared<async::ManualClock>();

  grpc_transport::ChannelSettings channel_settings() const { return channel_settings(fake); }
  static grpc_transport::ChannelSettings channel_settings(
      const rendezvous_test::FakeRendezvous& to) {
    grpc_transport::ChannelSettings settings;
    settings.extra_roots_pem = to.ca_pem();
    return settings;
  }
  std::vector<grpc_transport::Endpoint> addresses() const { return addresses(fake); }
  static std::vector<grpc_transport::Endpoint> addresses(
      const rendezvous_test::FakeRendezvous& to) {
    return {grpc_transport::Endpoint(boost::asio::ip::make_address("127.0.0.1"),
                                     static_cast<unsigned short>(to.port()))};
  }
  grpc_transport::Channel channel() { return channel(fake); }
  // The name comes from the service's endpoint, while the address is loopback with the service's
  // own port. A failed connect throws, which GoogleTest reports as a failure of the running test.
  grpc_transport::Channel channel(const rendezvous_test::FakeRendezvous& to) {
    auto connected = runtime.block_on(grpc_transport::connect_https_resolved(
        to.endpoint(), addresses(to), std::make_shared<AllowAll>(), channel_settings(to)));
    if (!connected) throw std::runtime_error(connected.error().message());
    return *connected;
  }

  std::unique_ptr<Device> device(stream::ClientSettings settings = {}) {
    auto d = std::make_unique<Device>();
    // Replaces whatever clock the caller set, so that advance() governs the devices made here.
    settings.clock = clock;
    auto client = runtime.block_on(
        stream::Client::connect_resolved(fake.endpoint(), addresses(), std::make_shared<AllowAll>(),
                                         d->key, settings, channel_settings()));
    if (!client) throw std::runtime_error(client.error().text());
    d->client = std::move(*client);
    return d;
  }

  void start(Device& d) {
    auto [events_in, events_out] = async::channel<ClientEvent>(256);
    async::WatchSender<bool> shutdown(false);
    // Subscribe before the sender is moved into the Device; after that the local `shutdown` is
    // moved-from.
    auto watching = shutdown.subscribe();
    d.events.emplace(std::move(events_out));
    d.shutdown.emplace(std::move(shutdown));
    d.run =
        async::spawn(runtime.executor(), d.client->run(std::move(events_in), std::move(watching)));
  }

  std::unique_ptr<Device> started(stream::ClientSettings settings = {}) {
    auto d = device(std::move(settings));
    start(*d);
    return d;
  }

  // The next event, waiting in real time at most `limit`.
  static std::optional<ClientEvent> next(
      Device& d, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
      // The queue is read before the deadline is checked, so an event already waiting is returned
      // even with a zero limit. A closed channel and a timeout both give nullopt.
      auto event = d.events->try_recv();
      if (event) return std::move(*event);
      if (event.error() == async::RecvError::Closed || std::chrono::steady_clock::now() > until)
        return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

  template <typename T>
  static std::optional<T> next_as(Device& d) {
    auto event = next(d);
    if (!event) {
      ADD_FAILURE() << "no event";
      return std::nullopt;
    }
    // The event is already off the queue, so one of another type is lost to later calls.
    // ADD_FAILURE does not stop the test: the caller must check for nullopt.
    if (auto* value = std::get_if<T>(&event->value)) return std::move(*value);
    ADD_FAILURE() << "other event: index " << event->value.index();
    return std::nullopt;
  }

  // Moves the clock once `pending` waits are registered on it.
  void advance(stream::Duration by, std::size_t pending = 1) {
    // If the clock moved before the client had registered its wait, that wait would start from the
    // new time and miss this step. EXPECT lets the clock move even when the count is not reached.
    EXPECT_TRUE(clock->wait_for_pending(pending));
    clock->advance(by);
  }

  // The run's end, waiting in real time at most ten seconds.
  static std::optional<RunResult> finished(Device& d) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!d.run.is_finished()) {
      if (std::chrono::steady_clock::now() > until) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    auto joined = d.run.join_blocking();
    // A failed join gives nullopt just as a timeout does; an error returned by the client itself
    // arrives inside the RunResult.
    if (!joined) return std::nullopt;
    return std::move(*joined);
  }

  template <typename T>
  T block_on(boost::asio::awaitable<T> body) {
    return runtime.block_on(std::move(body));
  }
};

}  // namespace orvane::signal_client::testing
