/*
 * Sends and closes go to the server's worker, either directly on the caller's thread or as a
 * queued command whose reply the caller blocks on. Copies share one closed flag, so closing any
 * copy stops sends on them all.
 */
#include "core/relay_client/peer_conn.h"

namespace orvane::relay_client {

PeerConn::PeerConn(std::string peer_key, std::string server_url,
                   std::shared_ptr<PeerInboundQueue> queue, std::shared_ptr<ClientWorker> worker)
    : peer_key_(std::move(peer_key)),
      server_url_(std::move(server_url)),
      queue_(std::move(queue)),
      worker_(std::move(worker)),
      closed_(std::make_shared<std::atomic<bool>>(false)) {}

namespace {

ManagerResult<void> await_reply(detail::ReplyReceiver<ManagerResult<void>>& reply) {
  auto answer = reply.wait();
  // No answer means the reply sender was destroyed unused, as happens to commands still queued
  // when the worker closes its queue.
  if (!answer) return tl::unexpected(ManagerError::worker("[redacted]"));
  return std::move(*answer);
}

}  // namespace

ManagerResult<void> PeerConn::send(std::span<const std::uint8_t> payload) const {
  if (closed_->load()) return tl::unexpected(ManagerError::closed());
  if (auto direct = worker_->try_send_direct(peer_key_, payload)) return std::move(*direct);
  auto [tx, rx] = detail::reply_channel<ManagerResult<void>>();
  // The payload is copied because the command is handled on another thread and must own its bytes.
  WorkerCmd cmd{WorkerCmd::Send{std::move(tx), peer_key_, {payload.begin(), payload.end()}}};
  if (!worker_->queue(std::move(cmd))) return tl::unexpected(ManagerError::worker("[redacted]"));
  return await_reply(rx);
}

PeerConn::PendingClose PeerConn::begin_close() const {
  bool expected = false;
  // Only the call that flips the flag goes on; later or concurrent closes, and those after
  // `mark_closed`, return an empty `PendingClose`, which `wait` reports as success.
  if (!closed_->compare_exchange_strong(expected, true)) return {};
  queue_->close();
  auto [tx, rx] = detail::reply_channel<ManagerResult<void>>();
  if (!worker_->queue(WorkerCmd{WorkerCmd::ClosePeer{std::move(tx), peer_key_}})) {
    return {std::nullopt, ManagerError::worker("[redacted]")};
  }
  return {std::move(rx), std::nullopt};
}

ManagerResult<void> PeerConn::PendingClose::wait() {
  if (error) return tl::unexpected(*error);
  if (!reply) return {};
  return await_reply(*reply);
}

ManagerResult<void> PeerConn::close() const {
  return begin_close().wait();
}

}  // namespace orvane::relay_client
