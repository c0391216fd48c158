// One remote peer over one relay server: sends through the server's worker, receives from the
// peer's inbound queue. Copies share the queue, the worker and the closed flag.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/relay_client/records.h"

namespace orvane::relay_client {

class PeerConn {
 public:
  PeerConn(std::string peer_key, std::string server_url, std::shared_ptr<PeerInboundQueue> queue,
           std::shared_ptr<ClientWorker> worker);

  ManagerResult<void> send(std::span<const std::uint8_t> payload) const;
  std::optional<std::vector<std::uint8_t>> try_recv() const { return queue_->try_recv(); }
  tl::expected<std::vector<std::uint8_t>, InboundRecvError> recv_timeout(Duration timeout) const {
    return queue_->recv_timeout(timeout);
  }
  void pause_inbound() const { queue_->set_paused(true); }
  void resume_inbound() const { queue_->set_paused(false); }
  bool inbound_paused() const { return queue_->paused(); }
  ManagerResult<void> close() const;
  bool is_closed() const { return closed_->load(); }

  // Closing in two halves, so a caller can queue many closes before waiting for any: nothing
  // when this call did not close it (already closed) or the worker is gone (then `error` is set).
  struct PendingClose {
    std::optional<detail::ReplyReceiver<ManagerResult<void>>> reply;
    std::optional<ManagerError> error;
    ManagerResult<void> wait();
  };
  PendingClose begin_close() const;

  const std::string& peer_key() const { return peer_key_; }
  const std::string& server_url() const { return server_url_; }
  const std::shared_ptr<PeerInboundQueue>& queue() const { return queue_; }
  const std::shared_ptr<ClientWorker>& worker() const { return worker_; }
  // Set by the manager when it drops the connection.
  void mark_closed() const { closed_->store(true); }

 private:
  std::string peer_key_;
  std::string server_url_;
  std::shared_ptr<PeerInboundQueue> queue_;
  std::shared_ptr<ClientWorker> worker_;
  std::shared_ptr<std::atomic<bool>> closed_;
};

}  // namespace orvane::relay_client
