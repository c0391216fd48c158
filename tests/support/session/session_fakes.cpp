/*
 * Prepares the replies a fake management service serves and measures what a run did. The message
 * builders only fill protobuf messages, and answer_logins installs one of them as the handler.
 * Socket checks work on inode sets: take held_sockets before the run, then pass that set to
 * no_sockets_beyond afterwards.
 */
#include "tests/support/session/session_fakes.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <sstream>

namespace support::session_fakes {

pb::AuthenticateResponse login_reply(const std::string& rendezvous_address,
                                     const std::string& rendezvous_token,
                                     const std::string& tunnel_address) {
  pb::AuthenticateResponse reply;
  auto* endpoints = reply.mutable_service_endpoints();
  endpoints->mutable_rendezvous_endpoint()->set_address(rendezvous_address);
  endpoints->mutable_rendezvous_endpoint()->set_transport(pb::ENDPOINT_TRANSPORT_HTTPS);
  // Calling a mutable_ accessor already makes the submessage present, so the check comes before
  // it, here and for the tunnel address.
  if (!rendezvous_token.empty()) endpoints->mutable_rendezvous_auth()->set_token(rendezvous_token);
  if (!tunnel_address.empty()) reply.mutable_device_config()->set_tunnel_address(tunnel_address);
  return reply;
}

void answer_logins(mgmt_test::FakeManagement& mgmt, pb::AuthenticateResponse reply) {
  // The handler owns its copy of the reply, so the caller's may go; the request itself is not
  // looked at.
  mgmt.on("Authenticate", [reply = std::move(reply)](mgmt_test::Exchange& exchange) {
    exchange.reply(reply);
    return grpc::Status::OK;
  });
}

pb::DeviceStateUpdate bare_map(std::uint64_t revision, const std::string& tunnel_address) {
  pb::DeviceStateUpdate update;
  auto* snapshot = update.mutable_snapshot();
  snapshot->set_revision(revision);
  snapshot->mutable_device_config()->set_tunnel_address(tunnel_address);
  // An empty protobuf list looks the same as one never sent, so the flags state outright that
  // there are no rules.
  snapshot->set_no_filter_rules(true);
  snapshot->set_no_route_filter_rules(true);
  return update;
}

// The kernel's tables list sockets of the whole network namespace, whoever owns them, so they are
// intersected with this process's descriptors. Unix sockets drop out because no table read here
// names them.
std::set<unsigned long> held_sockets(SocketKind kind) {
  std::vector<const char*> tables{"/proc/self/net/udp", "/proc/self/net/udp6"};
  if (kind == SocketKind::Inet) {
    tables.push_back("/proc/self/net/tcp");
    tables.push_back("/proc/self/net/tcp6");
  }
  std::set<unsigned long> known;
  for (const char* table : tables) {
    std::ifstream in(table);
    std::string line;
    // Skips the column titles.
    std::getline(in, line);
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string field;
      // The inode is the tenth column, after nine that are skipped; a row with inode 0 belongs to
      // no open descriptor.
      for (int i = 0; i < 9 && fields >> field; ++i) {
      }
      unsigned long inode = 0;
      if (fields >> inode && inode != 0) known.insert(inode);
    }
  }
  std::set<unsigned long> held;
  if (DIR* dir = ::opendir("/proc/self/fd")) {
    while (auto* entry = ::readdir(dir)) {
      struct stat st {};
      const std::string path = std::string("/proc/self/fd/") + entry->d_name;
      if (::stat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && known.count(st.st_ino)) {
        held.insert(st.st_ino);
      }
    }
    ::closedir(dir);
  }
  return held;
}

bool no_sockets_beyond(SocketKind kind, const std::set<unsigned long>& before) {
  const auto now = held_sockets(kind);
  // std::includes needs sorted ranges, which std::set gives. With {10, 11} before, {11} now passes
  // and {11, 12} fails.
  return std::includes(before.begin(), before.end(), now.begin(), now.end());
}

std::optional<double> ms_until_connected(const FakePlatform& platform,
                                         std::chrono::steady_clock::time_point start,
                                         std::chrono::steady_clock::duration limit) {
  using Call = FakePlatform::CallKind;
  using Clock = std::chrono::steady_clock;
  for (;;) {
    // Counted before the scan, so a change arriving between the scan and the wait already exceeds
    // `seen`. The result is the time Connected was noticed here, and one recorded before `start`
    // counts too.
    const auto seen = platform.count(Call::StateChange);
    for (const auto& call : platform.calls(Call::StateChange)) {
      if (call.state == orvane::virarov::model::platform::SessionState::Connected) {
        return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
      }
    }
    if (Clock::now() - start > limit) return std::nullopt;
    // Waits in slices of 100 ms so that the limit is checked even when no state changes.
    platform.wait_for(Call::StateChange, seen + 1, std::chrono::milliseconds(100));
  }
}

double Percentiles::at(double q) {
  if (ms.empty()) return -1;
  // Sorts `ms` in place, so the order of the runs is lost.
  std::sort(ms.begin(), ms.end());
  const double clamped = std::clamp(q, 0.0, 1.0);
  // The index is cut down to a whole number: with ten values, 0.5 gives 4.5 and so the fifth
  // smallest, and 0.99 gives 8.91 and so the ninth, not the largest.
  return ms[static_cast<std::size_t>(clamped * static_cast<double>(ms.size() - 1))];
}

}  // namespace support::session_fakes
