// What session tests and benches set up around a run on the local fakes: the management's login
// reply that points at the fake rendezvous service, a bare map, the process's sockets (to see a
// run leave none behind), and percentiles of timed runs.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "tests/support/mgmt/fake_management.h"
#include "tests/support/platform/fake_platform.h"

namespace support::session_fakes {

namespace pb = orvane::control::v1;

// A login reply naming `rendezvous_address` ("host:port") over HTTPS with the rendezvous token,
// and the device's tunnel address; an empty text leaves that field unset.
pb::AuthenticateResponse login_reply(const std::string& rendezvous_address,
                                     const std::string& rendezvous_token = "signal-token",
                                     const std::string& tunnel_address = "100.64.0.1/16");

// Answers every Authenticate with `reply`.
void answer_logins(mgmt_test::FakeManagement& mgmt, pb::AuthenticateResponse reply);

// A map with no peers and no filter rules at `revision`.
pb::DeviceStateUpdate bare_map(std::uint64_t revision,
                               const std::string& tunnel_address = "100.64.0.1/16");

enum class SocketKind { Udp, Inet };  // Inet: TCP and UDP, both families
// Inodes of the sockets of that kind this process holds.
std::set<unsigned long> held_sockets(SocketKind kind);
// No socket of that kind beyond those in `before` (some of which may have closed since).
bool no_sockets_beyond(SocketKind kind, const std::set<unsigned long>& before);

// Milliseconds from `start` until the platform saw Connected reported, or nothing once `limit`
// has passed since `start`.
std::optional<double> ms_until_connected(const FakePlatform& platform,
                                         std::chrono::steady_clock::time_point start,
                                         std::chrono::steady_clock::duration limit);

// Milliseconds of timed runs, read as percentiles.
struct Percentiles {
  std::vector<double> ms;
  // The value at quantile `q` (0 to 1) by nearest rank below; -1 when nothing was timed.
  double at(double q);
};

}  // namespace support::session_fakes
