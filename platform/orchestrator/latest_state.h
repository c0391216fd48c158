// The latest facts of the core session and the tunnel state the desktop application is shown.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "contract/peer.h"
#include "contract/tunnel_state.h"
#include "platform/orchestrator/core_seam.h"
#include "platform/provider/core/errors.h"

namespace orvane::provider {

struct TerminalError {
  std::string code;
  std::string message;
  friend bool operator==(const TerminalError&, const TerminalError&) = default;
};

// The peers as the core last reported them. The list is shared and never changed once made, so a
// reader of the latest state takes a reference to it instead of copying every peer under the lock.
class PeerList {
 public:
  PeerList() = default;
  explicit PeerList(std::vector<api::PeerInfo> peers)
      : items_(peers.empty()
                   ? nullptr
                   : std::make_shared<const std::vector<api::PeerInfo>>(std::move(peers))) {}
  const std::vector<api::PeerInfo>& items() const { return items_ ? *items_ : empty_; }
  bool empty() const { return items().empty(); }
  std::size_t size() const { return items().size(); }
  auto begin() const { return items().begin(); }
  auto end() const { return items().end(); }
  void clear() { items_.reset(); }

 private:
  static inline const std::vector<api::PeerInfo> empty_{};
  std::shared_ptr<const std::vector<api::PeerInfo>> items_;
};

struct LatestState {
  api::SessionState sessionState = api::SessionState::idle;
  std::optional<contract::Date> connectedSince;
  std::optional<std::string> deviceAddress;
  PeerList peers;
  std::uint64_t sessionEpoch = 0;
  std::optional<TerminalError> terminalError;
};

// The latest facts behind their own lock, and the notification that they changed. Holders of
// the session references may take the lock inside theirs, never the other way round.
class LatestFacts {
 public:
  explicit LatestFacts(std::function<void()> postFacts) : post_(std::move(postFacts)) {}
  LatestState read() const {
    std::lock_guard guard(lock_);
    return state_;
  }
  template <typename F>
  auto update(F f) {
    std::lock_guard guard(lock_);
    return f(state_);
  }
  // Posts the facts-changed notification; call it outside every lock.
  void post() const {
    if (post_) post_();
  }
  // Records a terminal error under `code` (the error's own when absent), then posts.
  void recordTerminal(const Error& error, std::optional<std::string> code = std::nullopt);

 private:
  std::function<void()> post_;
  mutable std::mutex lock_;
  LatestState state_;
};

// The code that marks a storage-migration failure of the desktop client.
inline constexpr std::string_view kStorageMigrationCode = "StorageMigration";

// Pure: a terminal error wins over the session state.
contract::TunnelState effectiveTunnelState(const LatestState& latest);

// The contract's view of the core's records.
contract::Peer contractPeer(const api::PeerInfo& peer);
std::optional<contract::Peer::PathKind> pathKind(const api::PeerInfo& peer);
// This device, once connected with a known address.
std::optional<contract::CurrentDevicePeer> currentDevice(const LatestState& latest);
contract::PeerSnapshot peerSnapshot(const LatestState& latest);

}  // namespace orvane::provider
