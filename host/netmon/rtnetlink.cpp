/*
 * Requests are built as byte buffers, sent over a routing netlink socket, and their replies walked
 * message by message and attribute by attribute. Message keeps its header length in step as
 * attributes are appended. Socket numbers requests from one counter and matches replies by that
 * number, in batches with acknowledgements or as a dump read to its end. Event sockets are emptied
 * without waiting. The free functions at the end decode attributes for the callbacks, which see
 * data in a receive buffer that is reused afterwards.
 */
#include "host/netmon/rtnetlink.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace orvane::host::rtnl {
namespace {

constexpr std::size_t kReceiveBuffer = 64 * 1024;
// Requests in one send; their acknowledgements fit the socket's receive buffer with room.
constexpr std::size_t kBatch = 128;

// Rounds up to netlink's four-byte boundary: 5 becomes 8, and 4 stays 4.
std::size_t align(std::size_t n) { return (n + 3) & ~std::size_t{3}; }

}  // namespace

std::string Error::message() const {
  return "netlink " + step + " failed: " + std::strerror(sys_errno);
}

Message::Message(std::uint16_t type, std::uint16_t flags) {
  bytes_.resize(NLMSG_HDRLEN);
  auto* h = reinterpret_cast<nlmsghdr*>(bytes_.data());
  h->nlmsg_len = NLMSG_HDRLEN;
  h->nlmsg_type = type;
  h->nlmsg_flags = flags | NLM_F_REQUEST;
}

// Pads with zeros and counts the padding in nlmsg_len, so whole messages can be laid end to end in
// transact. It returns an offset rather than a pointer because a later append may move the buffer.
std::size_t Message::append(const void* data, std::size_t size) {
  std::size_t offset = bytes_.size();
  bytes_.resize(offset + align(size), 0);
  if (data != nullptr && size > 0) std::memcpy(bytes_.data() + offset, data, size);
  reinterpret_cast<nlmsghdr*>(bytes_.data())->nlmsg_len = static_cast<std::uint32_t>(bytes_.size());
  return offset;
}

void Message::put(std::uint16_t type, const void* data, std::size_t size) {
  rtattr a{};
  // The attribute's length leaves out its padding: a 5-byte payload gives rta_len 9 but takes 12
  // bytes. Header and payload together must fit the 16-bit field.
  a.rta_len = static_cast<unsigned short>(RTA_LENGTH(size));
  a.rta_type = type;
  append(&a, sizeof a);
  append(data, size);
}

void Message::put_string(std::uint16_t type, std::string_view value) {
  // The copy guarantees a terminating NUL, which a string_view does not, and the NUL is sent too:
  // "eth0" has a payload of 5 bytes.
  std::string text(value);
  put(type, text.c_str(), text.size() + 1);
}

// The length stays 0 until end_nested gets the returned token; attributes put in between become
// the children. Inner nests must be ended before outer ones.
std::size_t Message::begin_nested(std::uint16_t type) {
  rtattr a{};
  a.rta_type = type;
  return append(&a, sizeof a);
}

void Message::end_nested(std::size_t token) {
  // Covers the nest's own header and its padded children: one child with a 4-byte payload gives 4
  // + 8 = 12.
  reinterpret_cast<rtattr*>(bytes_.data() + token)->rta_len =
      static_cast<unsigned short>(bytes_.size() - token);
}

std::uint16_t Message::type() const {
  return reinterpret_cast<const nlmsghdr*>(bytes_.data())->nlmsg_type;
}

void Message::set_sequence(std::uint32_t seq) {
  reinterpret_cast<nlmsghdr*>(bytes_.data())->nlmsg_seq = seq;
}

tl::expected<Socket, Error> Socket::open(std::uint32_t groups, int receive_timeout_ms) {
  int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (fd < 0) return tl::unexpected(Error{"socket", errno});
  // Owns the descriptor from here on, so a failed bind closes it on return, after errno has been
  // copied into the Error.
  Socket socket(fd);
  int size = 1 << 20;
  // Root may go past rmem_max; others keep what the system allows.
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0)
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  // Split into seconds and microseconds: 1500 ms is 1 s and 500000 us. A timeout of 0 means
  // waiting without limit.
  timeval tv{receive_timeout_ms / 1000, (receive_timeout_ms % 1000) * 1000};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  int on = 1;
  ::setsockopt(fd, SOL_NETLINK, NETLINK_EXT_ACK, &on, sizeof on);
  sockaddr_nl local{};
  local.nl_family = AF_NETLINK;
  // A mask of 0 subscribes to nothing, leaving a socket for requests alone. nl_pid stays 0 so that
  // the kernel picks a unique address.
  local.nl_groups = groups;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0)
    return tl::unexpected(Error{"bind", errno});
  return socket;
}

Socket::Socket(Socket&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), next_seq_(other.next_seq_) {}

Socket& Socket::operator=(Socket&& other) noexcept {
  // Without this check a self-move would close the descriptor it is meant to keep.
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    next_seq_ = other.next_seq_;
  }
  return *this;
}

Socket::~Socket() {
  if (fd_ >= 0) ::close(fd_);
}

tl::expected<std::size_t, Error> Socket::receive(std::vector<std::uint8_t>& buffer, int flags) {
  buffer.resize(kReceiveBuffer);
  for (;;) {
    ssize_t n = ::recv(fd_, buffer.data(), buffer.size(), flags);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    // EAGAIN means the receive timeout ran out or, with MSG_DONTWAIT, that nothing is queued. Both
    // become ETIMEDOUT, which drain relies on to know it is done.
    return tl::unexpected(Error{"receive", errno == EAGAIN ? ETIMEDOUT : errno});
  }
}

// Gives one errno per message, in the order of `messages`, with 0 for success. A refused request
// fails only its own entry; a failed send or receive fails the whole call, though earlier batches
// have been carried out by then.
tl::expected<std::vector<int>, Error> Socket::transact(std::vector<Message>& messages) {
  std::vector<int> results(messages.size(), 0);
  std::vector<std::uint8_t> out;
  std::vector<std::uint8_t> in;
  // 300 messages go out as batches of 128, 128 and 44, each fully acknowledged before the next is
  // sent.
  for (std::size_t first = 0; first < messages.size(); first += kBatch) {
    std::size_t last = std::min(messages.size(), first + kBatch);
    // Numbers in a batch are consecutive from `base`, so an answer's distance from it gives the
    // message's place.
    std::uint32_t base = next_seq_;
    next_seq_ += static_cast<std::uint32_t>(last - first);
    out.clear();
    for (std::size_t i = first; i < last; ++i) {
      messages[i].set_sequence(base + static_cast<std::uint32_t>(i - first));
      auto b = messages[i].bytes();
      // Every request asks for its acknowledgement, so each gets exactly one answer.
      std::size_t at = out.size();
      out.insert(out.end(), b.begin(), b.end());
      // The flag is set in the outgoing copy, so the caller's message keeps its own flags; only
      // its sequence number changes.
      reinterpret_cast<nlmsghdr*>(out.data() + at)->nlmsg_flags |= NLM_F_ACK;
    }
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    for (;;) {
      ssize_t sent = ::sendto(fd_, out.data(), out.size(), 0,
                              reinterpret_cast<sockaddr*>(&kernel), sizeof kernel);
      if (sent >= 0) break;
      if (errno == EINTR) continue;
      return tl::unexpected(Error{"send", errno});
    }
    std::size_t pending = last - first;
    while (pending > 0) {
      auto n = receive(in, 0);
      if (!n) return tl::unexpected(n.error());
      std::size_t len = *n;
      // One datagram may hold several answers; NLMSG_NEXT takes each one's aligned size off `len`.
      for (auto* h = reinterpret_cast<const nlmsghdr*>(in.data()); NLMSG_OK(h, len);
           h = NLMSG_NEXT(h, len)) {
        if (h->nlmsg_type != NLMSG_ERROR) continue;
        // Skips answers that belong to an earlier request, which would otherwise be counted
        // against this batch.
        if (h->nlmsg_seq < base || h->nlmsg_seq >= base + (last - first)) continue;
        const auto* e = static_cast<const nlmsgerr*>(NLMSG_DATA(h));
        // The kernel sends negative errno values. With first 128 and base 200, an answer numbered
        // 203 carrying -17 stores 17 at index 131.
        results[first + (h->nlmsg_seq - base)] = -e->error;
        --pending;
      }
    }
  }
  return results;
}

tl::expected<void, Error> Socket::request(Message message, std::string_view step) {
  std::vector<Message> one;
  one.push_back(std::move(message));
  auto results = transact(one);
  if (!results) return tl::unexpected(results.error());
  // `step` names the refused operation in the error text; transport failures keep the names "send"
  // and "receive".
  if ((*results)[0] != 0) return tl::unexpected(Error{std::string(step), (*results)[0]});
  return {};
}

// `each` runs for every reply as it arrives, so it may have seen part of the data when an error is
// returned. The header it gets is valid only during that call.
tl::expected<void, Error> Socket::dump(Message message,
                                       const std::function<void(const nlmsghdr&)>& each) {
  std::uint32_t seq = next_seq_++;
  message.set_sequence(seq);
  auto bytes = message.bytes();
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  for (;;) {
    if (::sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&kernel),
                 sizeof kernel) >= 0)
      break;
    if (errno == EINTR) continue;
    return tl::unexpected(Error{"send", errno});
  }
  std::vector<std::uint8_t> in;
  for (;;) {
    auto n = receive(in, 0);
    if (!n) return tl::unexpected(n.error());
    std::size_t len = *n;
    for (auto* h = reinterpret_cast<const nlmsghdr*>(in.data()); NLMSG_OK(h, len);
         h = NLMSG_NEXT(h, len)) {
      // Leftovers of an earlier exchange are passed over, including its end marker, which would
      // cut this dump short.
      if (h->nlmsg_seq != seq) continue;
      if (h->nlmsg_type == NLMSG_DONE) return {};
      if (h->nlmsg_type == NLMSG_ERROR) {
        int err = -static_cast<const nlmsgerr*>(NLMSG_DATA(h))->error;
        // An error message with code 0 is an acknowledgement and ends the dump as a success.
        if (err == 0) return {};
        return tl::unexpected(Error{"dump", err});
      }
      each(*h);
    }
  }
}

// True means at least one datagram was read, false that none was waiting. Other errors, such as
// ENOBUFS after lost events, are returned even if some were handled. Messages are not filtered by
// sequence number.
tl::expected<bool, Error> Socket::drain(const std::function<void(const nlmsghdr&)>& each) {
  std::vector<std::uint8_t> in;
  bool any = false;
  for (;;) {
    auto n = receive(in, MSG_DONTWAIT);
    if (!n) {
      if (n.error().sys_errno == ETIMEDOUT) return any;
      return tl::unexpected(n.error());
    }
    any = true;
    std::size_t len = *n;
    for (auto* h = reinterpret_cast<const nlmsghdr*>(in.data()); NLMSG_OK(h, len);
         h = NLMSG_NEXT(h, len))
      each(*h);
  }
}

void for_each_attribute(const nlmsghdr& message, std::size_t header_size,
                        const std::function<void(const rtattr&)>& each) {
  std::size_t offset = NLMSG_HDRLEN + align(header_size);
  // Must precede the subtraction, which is unsigned and would wrap for a message shorter than its
  // headers.
  if (message.nlmsg_len < offset) return;
  // Signed because RTA_NEXT takes off the aligned size, which can bring it below zero when the
  // last attribute lacks padding; RTA_OK then ends the walk.
  int len = static_cast<int>(message.nlmsg_len - offset);
  auto* a = reinterpret_cast<const rtattr*>(reinterpret_cast<const std::uint8_t*>(&message) + offset);
  for (; RTA_OK(a, len); a = RTA_NEXT(a, len)) each(*a);
}

void for_each_nested(const rtattr& attribute, const std::function<void(const rtattr&)>& each) {
  int len = static_cast<int>(RTA_PAYLOAD(&attribute));
  auto* a = reinterpret_cast<const rtattr*>(RTA_DATA(&attribute));
  for (; RTA_OK(a, len); a = RTA_NEXT(a, len)) each(*a);
}

// A view into the receive buffer without a copy, so it must not outlive the callback.
std::span<const std::uint8_t> payload(const rtattr& attribute) {
  return {static_cast<const std::uint8_t*>(RTA_DATA(&attribute)), RTA_PAYLOAD(&attribute)};
}

std::string string_payload(const rtattr& attribute) {
  auto p = payload(attribute);
  std::string s(p.begin(), p.end());
  // Drops the terminator and whatever follows it; a payload without a NUL is kept whole.
  if (auto nul = s.find('\0'); nul != std::string::npos) s.resize(nul);
  return s;
}

std::uint32_t u32_payload(const rtattr& attribute) {
  std::uint32_t v = 0;
  auto p = payload(attribute);
  // memcpy makes no demand on alignment. A payload under four bytes gives 0, which callers cannot
  // tell from a real zero.
  if (p.size() >= sizeof v) std::memcpy(&v, p.data(), sizeof v);
  return v;
}

}  // namespace orvane::host::rtnl
