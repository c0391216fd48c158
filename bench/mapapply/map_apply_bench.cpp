// A large network map through the chain the client runs when one arrives, on local fakes (the
// management service over gRPC with sealed replies, the real data plane on a socketpair tunnel):
// from the sync item's arrival (the session's "mgmt sync update" line) to the host's peer list
// holding every peer. Beside it, in the same run, each stage alone: opening and decoding the
// sealed item (the baseline), converting it into the engine's map input and the control plane's
// apply. The peers are what an organisation's offline devices look like in a map: a key, one
// /32, a DNS name, no rules of their own (one variant has each route a network).
//
//   map_apply_bench [--peers N[,N...]] [--runs R]   (MAP_BENCH_COMMANDS=1 lists the commands of an
//   unchanged map)
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include <sodium.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include "core/encryption/keys.h"
#include "core/mgmt_client/control_service.h"
#include "core/mgmt_client/wire_check.h"
#include "core/virarov/control/control_plane.h"
#include "core/virarov/session/conversions.h"
#include "core/virarov/session/session.h"
#include "lib/async/runtime.h"
#include "lib/async/task.h"
#include "tests/support/mgmt/fake_management.h"
#include "tests/support/platform/fake_platform.h"
#include "tests/support/rendezvous/fake_rendezvous.h"
#include "tests/support/session/session_fakes.h"

namespace {

using namespace std::chrono_literals;
using namespace orvane;
using Clock = std::chrono::steady_clock;
using Ms = std::chrono::duration<double, std::milli>;
namespace vs = orvane::virarov::session;
namespace nm = orvane::mgmt_client::network_map;
namespace pb = orvane::control::v1;
namespace session_fakes = support::session_fakes;
using Call = support::FakePlatform::CallKind;

// 32 random bytes become 44 base64 characters, padding included; the buffer has one more for the
// terminating zero that the conversion to a string relies on.
std::string random_key() {
  unsigned char key[32];
  randombytes_buf(key, sizeof key);
  char text[sodium_base64_ENCODED_LEN(32, sodium_base64_VARIANT_ORIGINAL)];
  sodium_bin2base64(text, sizeof text, key, sizeof key, sodium_base64_VARIANT_ORIGINAL);
  return text;
}

// The organisation's map for this device: `keys.size()` offline peers from the top of
// 100.64.0.0/10 down, a DNS zone naming each, no filter rules.
pb::DeviceStateUpdate big_map(std::uint64_t revision, const std::vector<std::string>& keys,
                              bool routed = false) {
  auto update = session_fakes::bare_map(revision, "100.64.0.1/10");
  auto* snapshot = update.mutable_snapshot();
  // The device config occurs in the snapshot and again beside it. The name goes into the first,
  // which is then copied over the second so that the two agree.
  snapshot->mutable_device_config()->set_dns_name("me.corp.example");
  *update.mutable_device_config() = snapshot->device_config();
  auto* dns = snapshot->mutable_dns_settings();
  dns->set_enabled(true);
  auto* zone = dns->add_private_zones();
  zone->set_domain("corp.example");
  for (std::size_t i = 0; i < keys.size(); ++i) {
    const std::size_t n = 4'000'000 - i;
    const std::string ip = "100." + std::to_string(64 + (n >> 16)) + "." +
                           std::to_string((n >> 8) & 255) + "." + std::to_string(n & 255);
    auto* remote = snapshot->add_offline_devices();
    remote->set_tunnel_key(keys[i]);
    remote->add_allowed_prefixes(ip + "/32");
    remote->set_dns_name("p" + std::to_string(i) + ".corp.example");
    remote->set_presence(pb::DEVICE_PRESENCE_OFFLINE);
    if (routed) {
      // Each offline peer routes a network of its own.
      auto* route = snapshot->add_network_routes();
      route->set_id("route-" + std::to_string(i));
      route->set_prefix("10." + std::to_string(i >> 8 & 255) + "." + std::to_string(i & 255) +
                        ".0/24");
      route->set_router_key(keys[i]);
      route->set_network_name("net-" + std::to_string(i));
      route->set_metric(9999);
    }
    auto* record = zone->add_entries();
    record->set_name("p" + std::to_string(i) + ".corp.example");
    record->set_type(1);
    record->set_class_("IN");
    record->set_ttl(300);
    record->set_rdata(ip);
  }
  // An empty repeated field looks the same as one never filled in, so a map without peers says so
  // explicitly.
  snapshot->set_no_other_devices(keys.empty());
  return update;
}

// Works on a copy, so the samples keep their order. An even count takes the upper middle one
// (index 2 of 4), and no samples give -1, which the table prints as it is.
double median(std::vector<double> v) {
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Whatever `f` creates and drops is timed too, such as a discarded apply result. Callers therefore
// make their input copies beforehand and store results through captured references.
template <typename F>
double time_ms(F&& f) {
  const auto start = Clock::now();
  f();
  return Ms(Clock::now() - start).count();
}

// Notes when the session logs a map's arrival.
class ArrivalSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  // Ticks of the steady clock, which readers turn back into a time point with Clock::duration. It
  // is atomic because the thread that logs writes it while the benchmark reads it; 0 means no map
  // has arrived.
  std::atomic<std::int64_t> last_arrival_ns{0};

 protected:
  // Matches the raw message, before any pattern adds a time or level. The prefix must stay the
  // same as the session's log line, or the arrival time is never updated.
  void sink_it_(const spdlog::details::log_msg& msg) override {
    const std::string_view text(msg.payload.data(), msg.payload.size());
    if (text.starts_with("mgmt sync update serial=")) {
      last_arrival_ns = Clock::now().time_since_epoch().count();
    }
  }
  void flush_() override {}
};

struct Stages {
  std::vector<double> decode, convert, convert_moving, apply_first, apply_same, apply_one_changed,
      apply_routed;
};

// Each stage alone, on the same bytes the fake sends.
void time_stages(const mgmt_test::FakeManagement& mgmt, const std::vector<std::string>& keys,
                 int runs, Stages& out) {
  // The item is sealed to this key's public half, so the private half can open it below.
  const auto device = encryption::PrivateKey::generate();
  const auto server = *encryption::PublicKey::from_str(mgmt.public_key_text());
  const auto plaintext = big_map(2, keys).SerializeAsString();
  mgmt_client::proto::SealedEnvelope envelope;
  envelope.set_ciphertext(mgmt.seal_for(device.public_key().to_base64(), plaintext));
  auto changed_keys = keys;
  // Only the key at the last index differs, so the new peer takes over the address and DNS name of
  // the one it replaces.
  if (!changed_keys.empty()) changed_keys.back() = random_key();

  for (int r = 0; r < runs; ++r) {
    std::optional<nm::SyncUpdate> update;
    out.decode.push_back(time_ms([&] {
      // A failure aborts the program, because the stages below need the decoded map and a time for
      // a failed step would mean nothing.
      auto opened = mgmt_client::proto::open(envelope, server, device);
      if (!opened) std::abort();
      auto decoded = mgmt_client::proto::decode<pb::DeviceStateUpdate>(
          std::string_view(reinterpret_cast<const char*>(opened->data()), opened->size()));
      if (!decoded) std::abort();
      update = nm::SyncUpdate::from(std::move(*decoded));
    }));
    std::optional<virarov::model::netmap::MapInput> input;
    // Converts from an lvalue, leaving `update` whole for the moving variant below.
    out.convert.push_back(
        time_ms([&] { input = vs::map_convert::map_input_from_sync_update(*update); }));
    {
      // The copy is made before the timer starts; only the conversion that may consume its input
      // is timed.
      auto owned = *update;
      std::optional<virarov::model::netmap::MapInput> moved;
      out.convert_moving.push_back(
          time_ms([&] { moved = vs::map_convert::map_input_from_sync_update(std::move(owned)); }));
    }

    virarov::control::LocalIdentity identity;
    identity.public_key = device.public_key().to_base64();
    // Each run gets a new control plane. It is first given a map without peers, so the timed apply
    // below is an update in which all peers are new, not the plane's first map.
    virarov::control::ControlPlane cp(std::move(identity));
    auto bare = nm::SyncUpdate::from(session_fakes::bare_map(1, "100.64.0.1/10"));
    (void)cp.apply_map(*vs::map_convert::map_input_from_sync_update(bare));
    // Applying consumes its argument, so each apply gets a copy made outside the timer and `input`
    // stays usable.
    auto first = *input;
    out.apply_first.push_back(time_ms([&] { (void)cp.apply_map(std::move(first)); }));
    // The same content under the next number: the plane has just had the map built as revision 2.
    auto same = *input;
    same.serial = 3;
    out.apply_same.push_back(time_ms([&] { (void)cp.apply_map(std::move(same)); }));
    // Built and converted outside the timer, as revision 4 to follow the 3 before it.
    auto one_update = nm::SyncUpdate::from(big_map(4, changed_keys));
    auto one = *vs::map_convert::map_input_from_sync_update(std::move(one_update));
    out.apply_one_changed.push_back(time_ms([&] { (void)cp.apply_map(std::move(one)); }));
    {
      // A second plane, because the first one already knows these keys; here every peer has to be
      // new again, now with its route.
      virarov::control::LocalIdentity routed_identity;
      routed_identity.public_key = device.public_key().to_base64();
      virarov::control::ControlPlane routed_cp(std::move(routed_identity));
      (void)routed_cp.apply_map(*vs::map_convert::map_input_from_sync_update(bare));
      auto routed = *vs::map_convert::map_input_from_sync_update(
          nm::SyncUpdate::from(big_map(2, keys, true)));
      out.apply_routed.push_back(time_ms([&] { (void)routed_cp.apply_map(std::move(routed)); }));
    }
    // Outside the timers and in the first run only, so the listing is printed once for each size.
    // Each command is cut to 100 bytes.
    if (std::getenv("MAP_BENCH_COMMANDS") && r == 0) {
      auto again = *input;
      again.serial = 9;
      for (const auto& c : cp.apply_map(std::move(again)).commands) {
        std::printf("  %s\n", virarov::model::event::log_form(c).substr(0, 100).c_str());
      }
    }
  }
}

// A run adds at most one sample to each vector. One that times out adds none, so the count printed
// beside a median can be lower than the number of runs.
struct Chain {
  std::vector<double> first_arrival_to_listed;  // the map that starts the session, as in a start
  std::vector<double> bare_first_arrival_to_listed;  // the same with no peers: the start's own cost
  std::vector<double> arrival_to_listed;  // the session's arrival line to the host's list
  std::vector<double> gate_to_listed;     // the fake's send (gRPC, open, decode) included
  std::vector<double> same_arrival_to_listed;
};

// Waits for a peer list of `n` peers after the `seen`-th one; its time, or nothing.
std::optional<Clock::time_point> listed(const support::FakePlatform& platform, std::size_t& seen,
                                        std::size_t n) {
  const auto deadline = Clock::now() + 60s;
  while (Clock::now() < deadline) {
    if (!platform.wait_for(Call::PeersUpdate, seen + 1, 60s)) return std::nullopt;
    // The time is taken before the calls are copied, as copying lists of thousands of peers would
    // otherwise count towards the result.
    const auto at = Clock::now();
    const auto calls = platform.calls(Call::PeersUpdate);
    // Moves past all the lists received so far, though only the newest is checked. If that one has
    // another size, the next wait is for a list not yet seen.
    seen = calls.size();
    if (calls.back().peers.size() == n) return at;
  }
  return std::nullopt;
}

std::shared_ptr<vs::Session> make_session(mgmt_test::FakeManagement& mgmt,
                                          rendezvous_test::FakeRendezvous& rendezvous,
                                          std::shared_ptr<support::FakePlatform> platform) {
  vs::SessionEnvironment env;
  grpc_transport::ChannelSettings channel;
  // The session must accept both fakes' certificates, so both authorities go into its extra roots.
  channel.extra_roots_pem = mgmt.ca_pem() + rendezvous.ca_pem();
  env.channel = channel;
  vs::ConnectedSessionConfig config;
  config.management_url = "https://127.0.0.1:" + std::to_string(mgmt.port());
  // A new key for each session makes it a new device to the fake.
  config.private_key = secret::Array<32>(encryption::PrivateKey::generate().bytes());
  // Port 0 lets the system choose a free port on loopback.
  config.udp_bind = *vs::SocketAddr::parse("127.0.0.1:0");
  return vs::Session::new_with_platform_cache(std::move(config), {}, std::move(platform), {},
                                              std::move(env));
}

// A session whose first map is `keys`' map: its arrival to the host's list of every peer.
std::optional<double> time_first_map(mgmt_test::FakeManagement& mgmt,
                                     rendezvous_test::FakeRendezvous& rendezvous,
                                     async::Runtime& runtime, ArrivalSink& sink,
                                     const std::vector<std::string>& keys) {
  // The script is queued before the session starts, so the first subscription finds it. The
  // closing Hang keeps the stream open, so the session does not see it end while being timed.
  mgmt.add_subscribe({mgmt_test::SendUpdate{big_map(1, keys)}, mgmt_test::Hang{}});
  auto platform = std::make_shared<support::FakePlatform>();
  auto session = make_session(mgmt, rendezvous, platform);
  auto task = async::spawn(runtime.executor(), std::move(*vs::Session::run_owned(session)));
  std::optional<double> took;
  // A new platform has recorded no calls, so counting starts at none. With no keys, the first
  // empty list is the match.
  std::size_t seen = 0;
  if (auto at = listed(*platform, seen, keys.size())) {
    // The script sends a single map, so the last noted arrival is the one that led to this list.
    const Clock::time_point arrival{Clock::duration{sink.last_arrival_ns.load()}};
    took = Ms(*at - arrival).count();
  }
  // Also reached after a timeout. Waiting for the task to end keeps this session from logging into
  // the next measurement.
  session->control().stop();
  (void)task.join_blocking();
  return took;
}

void time_chain(mgmt_test::FakeManagement& mgmt, rendezvous_test::FakeRendezvous& rendezvous,
                async::Runtime& runtime, ArrivalSink& sink, const std::vector<std::string>& keys,
                Chain& out) {
  // Each WaitGate holds the stream until open_gate is called, so the two large maps go out when
  // the timing below is ready. The third has the same peers as the second under a new revision.
  mgmt.add_subscribe({mgmt_test::SendUpdate{session_fakes::bare_map(1, "100.64.0.1/10")},
                      mgmt_test::WaitGate{}, mgmt_test::SendUpdate{big_map(2, keys)},
                      mgmt_test::WaitGate{}, mgmt_test::SendUpdate{big_map(3, keys)},
                      mgmt_test::Hang{}});
  auto platform = std::make_shared<support::FakePlatform>();
  auto session = make_session(mgmt, rendezvous, platform);
  auto task = async::spawn(runtime.executor(), std::move(*vs::Session::run_owned(session)));
  // Without a connection in 30 seconds the run adds no samples and goes straight to the stop.
  if (session_fakes::ms_until_connected(*platform, Clock::now(), 30s)) {
    std::this_thread::sleep_for(200ms);  // let the start's work settle
    // Read after the pause and before the gate opens, so lists from the start are not taken for
    // the new map's.
    std::size_t seen = platform->count(Call::PeersUpdate);
    // Taken before the gate opens, so this figure also includes the fake's send, the opening and
    // the decoding; the arrival figure begins later, at the log line.
    const auto gate = Clock::now();
    mgmt.open_gate();
    if (auto at = listed(*platform, seen, keys.size())) {
      const Clock::time_point arrival{Clock::duration{sink.last_arrival_ns.load()}};
      out.arrival_to_listed.push_back(Ms(*at - arrival).count());
      out.gate_to_listed.push_back(Ms(*at - gate).count());
    }
    std::this_thread::sleep_for(200ms);
    seen = platform->count(Call::PeersUpdate);
    // Must be read before the gate opens: a changed value is the only sign below that the next map
    // has arrived.
    const auto before = sink.last_arrival_ns.load();
    mgmt.open_gate();
    // An unchanged map may leave the list as it was: wait for its arrival, then for the work
    // to settle, and time the last list it produced, if any.
    const auto deadline = Clock::now() + 30s;
    while (sink.last_arrival_ns.load() == before && Clock::now() < deadline) {
      std::this_thread::sleep_for(1ms);
    }
    // `seen` dates from before the gate opened, so a list that came during the polling counts too.
    // If none comes within 2 seconds, the run adds no sample.
    if (platform->wait_for(Call::PeersUpdate, seen + 1, 2s)) {
      const auto at = Clock::now();
      const Clock::time_point arrival{Clock::duration{sink.last_arrival_ns.load()}};
      out.same_arrival_to_listed.push_back(Ms(at - arrival).count());
    }
  }
  session->control().stop();
  (void)task.join_blocking();
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::size_t> sizes{1000, 5000};
  int runs = 5;
  // Arguments are read in pairs. A last flag without a value is ignored, and an unknown flag is
  // skipped together with its value.
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--peers") {
      sizes.clear();
      // Reads one number and steps over the comma, so "1000,5000" gives two sizes. Text without
      // digits ends the list. Each size is held between 1 and 20,000: 0 becomes 1 and 50000
      // becomes 20000.
      for (const char* p = argv[i + 1]; *p;) {
        char* end = nullptr;
        const auto n = std::strtoul(p, &end, 10);
        if (end == p) break;
        sizes.push_back(std::clamp<std::size_t>(n, 1, 20'000));
        p = *end == ',' ? end + 1 : end;
      }
    } else if (flag == "--runs") {
      // Text that is no number reads as 0 and so becomes one run.
      runs = std::clamp(std::atoi(argv[i + 1]), 1, 100);
    }
  }
  // Has to come before the first key is made; a negative result means libsodium cannot be used.
  if (sodium_init() < 0) return 1;
  auto sink = std::make_shared<ArrivalSink>();
  // The arrival sink replaces the console one, so log lines neither mix with the table nor add
  // output time to the measurements.
  spdlog::default_logger()->sinks().clear();
  spdlog::default_logger()->sinks().push_back(sink);
  spdlog::set_level(spdlog::level::info);

  mgmt_test::FakeManagement mgmt;
  rendezvous_test::FakeRendezvous rendezvous;
  // The login reply names the rendezvous fake's port, so that fake has to exist first.
  session_fakes::answer_logins(
      mgmt, session_fakes::login_reply("127.0.0.1:" + std::to_string(rendezvous.port()), "",
                                       "100.64.0.1/10"));
  // Declared after the fakes and therefore destroyed before them, so its threads end while the
  // fakes still exist.
  async::Runtime runtime("map-bench", 2);

  std::printf("%-58s %9s %4s\n", "stage (median)", "ms", "n");
  for (const auto n : sizes) {
    // The keys are made once per size, so every run and stage works on the same peers.
    std::vector<std::string> keys;
    for (std::size_t i = 0; i < n; ++i) keys.push_back(random_key());
    Stages stages;
    time_stages(mgmt, keys, runs, stages);
    Chain chain;
    for (int r = 0; r < runs; ++r) {
      // The same start without peers: what a session's first map costs before any peer adds to it.
      if (auto ms = time_first_map(mgmt, rendezvous, runtime, *sink, {})) {
        chain.bare_first_arrival_to_listed.push_back(*ms);
      }
      if (auto ms = time_first_map(mgmt, rendezvous, runtime, *sink, keys)) {
        chain.first_arrival_to_listed.push_back(*ms);
      }
      time_chain(mgmt, rendezvous, runtime, *sink, keys, chain);
    }
    // Prints the median with its sample count; a row without samples shows -1.00 and 0.
    const auto row = [](const std::string& what, const std::vector<double>& ms) {
      std::printf("%-58s %9.2f %4zu\n", what.c_str(), median(ms), ms.size());
    };
    const auto label = std::to_string(n) + " peers: ";
    row(label + "baseline: open and decode the sealed item", stages.decode);
    row(label + "convert into the engine's map input, reading", stages.convert);
    row(label + "convert into the engine's map input, moving", stages.convert_moving);
    row(label + "control plane: apply (all peers new)", stages.apply_first);
    row(label + "control plane: apply (same peers, next serial)", stages.apply_same);
    row(label + "control plane: apply (one peer replaced)", stages.apply_one_changed);
    row(label + "control plane: apply (all new, each routing a network)", stages.apply_routed);
    row("baseline: a first map of no peers: arrival to host's list",
        chain.bare_first_arrival_to_listed);
    row(label + "first map of a start: arrival to host's list", chain.first_arrival_to_listed);
    row(label + "whole chain: arrival to host's list (all new)", chain.arrival_to_listed);
    row(label + "whole chain: fake's send to host's list (all new)", chain.gate_to_listed);
    // This row may have fewer samples than runs, or none, since an unchanged map need not produce
    // a new list.
    row(label + "whole chain: arrival to host's list (same peers)", chain.same_arrival_to_listed);
  }
  return 0;
}
