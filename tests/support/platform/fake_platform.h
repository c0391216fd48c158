// The one recording fake of the engine's Platform: engine, data-plane, command-pump and
// session-runner tests all use it. It records every call in order; configure_tunnel answers
// from a script (a descriptor of a socketpair, a TUN made in a test namespace, or a failure,
// each optionally held until the test releases it); protect_socket marks the socket with
// SO_MARK, accepts without marking, or refuses.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/virarov/model/platform/platform.h"
#include "tests/support/netns.h"

namespace support {

namespace vp = orvane::virarov::model::platform;

class FakePlatform final : public vp::Platform {
 public:
  // The socket mark of protected sockets; the host's socket protection uses its own setting,
  // and a test that runs both gives the fake the same value.
  static constexpr std::uint32_t kDefaultMark = 0x4f56;

  enum class ProtectMode {
    Mark,    // SO_MARK the socket; a failed setsockopt (no CAP_NET_ADMIN) is a refusal
    Accept,  // answer true without touching the socket
    Refuse,  // answer false
  };

  // One scripted answer of configure_tunnel.
  struct TunnelAnswer {
    // Makes the descriptor handed to the caller, or the failure; runs when the call arrives,
    // with the configuration it asks for.
    std::function<tl::expected<std::int32_t, vp::PlatformError>(FakePlatform&,
                                                                const vp::TunnelConfig&)>
        respond;
    // When set, the call blocks until the test fulfils the promise behind it.
    std::optional<std::shared_future<void>> hold;

    // One end of a fresh socketpair; the fake keeps the other end (packet_peer_fd).
    static TunnelAnswer socketpair();
    // A TUN device created inside `ns` with the configuration's address and MTU; the fake keeps
    // the device, the caller gets a duplicate of its descriptor.
    static TunnelAnswer tun_in(const netns::Namespace& ns, std::string ifname);
    static TunnelAnswer failure(vp::PlatformError error);
    TunnelAnswer held_until(std::shared_future<void> gate) &&;
  };

  enum class CallKind {
    ProtectSocket,
    ConfigureTunnel,
    PolicyVerified,
    StateChange,
    PeersUpdate,
    NetworksUpdate,
  };
  struct Call {
    CallKind kind;
    std::int32_t fd = -1;                     // ProtectSocket
    bool protect_answer = false;              // ProtectSocket
    std::optional<vp::TunnelConfig> config;   // ConfigureTunnel
    std::optional<vp::SessionState> state;    // StateChange
    std::vector<vp::PeerInfo> peers;          // PeersUpdate
    std::vector<vp::NetworkInfo> networks;    // NetworksUpdate
  };

  FakePlatform() = default;
  ~FakePlatform() override;
  FakePlatform(const FakePlatform&) = delete;
  FakePlatform& operator=(const FakePlatform&) = delete;

  void set_protect_mode(ProtectMode mode, std::uint32_t mark = kDefaultMark);
  // Answers are used in order; with none left, configure_tunnel answers with a socketpair.
  void script_tunnel(TunnelAnswer answer);
  // The answer for every call once the script is used up, in place of a socketpair; for a
  // device whose tunnel is reconfigured in place.
  void set_standing_tunnel_answer(TunnelAnswer answer);

  bool protect_socket(std::int32_t fd) override;
  tl::expected<std::int32_t, vp::PlatformError> configure_tunnel(
      const vp::TunnelConfig& config) override;
  void on_policy_verified() override;
  void on_state_change(vp::SessionState state) override;
  void on_peers_update(const std::vector<vp::PeerInfo>& peers) override;
  void on_networks_update(const std::vector<vp::NetworkInfo>& networks) override;

  std::vector<Call> calls() const;
  std::vector<Call> calls(CallKind kind) const;
  std::size_t count(CallKind kind) const;
  // Waits until `count(kind) >= n` or the deadline passes; true when it holds.
  bool wait_for(CallKind kind, std::size_t n,
                std::chrono::milliseconds deadline = std::chrono::seconds(30)) const;

  // The fake's end of the socketpair handed out by the latest socketpair answer, or -1.
  int packet_peer_fd() const;

 private:
  void record(Call call);
  int keep_socketpair_end(int fd);
  int keep_tun(netns::Tun tun);

  mutable std::mutex lock_;
  mutable std::condition_variable changed_;
  std::vector<Call> calls_;
  std::deque<TunnelAnswer> script_;
  std::optional<TunnelAnswer> standing_;
  ProtectMode protect_mode_ = ProtectMode::Accept;
  std::uint32_t mark_ = kDefaultMark;
  std::vector<int> kept_fds_;
  int packet_peer_fd_ = -1;
  // TUN devices stay open for the fake's life so the caller's duplicate stays attached.
  std::vector<std::unique_ptr<netns::Tun>> tuns_;
};

}  // namespace support
