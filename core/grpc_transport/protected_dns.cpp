/*
 * Resolves host names through c-ares while opening the DNS sockets itself, so that each is
 * protected before it carries traffic. ProtectedDnsSource holds the server choice shared by its
 * users; a resolve takes a snapshot of it, builds a ProtectedResolver from explicit servers or the
 * system file, and starts one lookup on its own strand. The lookup creates a c-ares channel,
 * installs the LookupSockets hooks, starts the A and AAAA searches and lets drive() wait and
 * process until both callbacks have run. Numeric addresses skip all of this. Results list IPv4
 * endpoints before IPv6 ones.
 */
#include "core/grpc_transport/protected_dns.h"

#include <ares.h>
#include <arpa/inet.h>
#include <arpa/nameser.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <sstream>
#include <utility>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "lib/async/hop.h"
#include "lib/grpc/clock_timer.h"

namespace orvane::grpc_transport {

namespace asio = boost::asio;
using asio::ip::address;
using namespace asio::experimental::awaitable_operators;

std::string_view to_string(ProtectedDnsError error) {
  switch (error) {
    case ProtectedDnsError::SystemConfigurationUnavailable:
      return "system DNS configuration is unavailable";
    case ProtectedDnsError::InvalidServerConfiguration:
      return "protected DNS server configuration is invalid";
    case ProtectedDnsError::ResolverInitialization:
      return "protected DNS resolver initialization failed";
    case ProtectedDnsError::LookupFailed:
      return "protected DNS lookup failed";
    case ProtectedDnsError::NoAddresses:
      return "protected DNS lookup returned no addresses";
  }
  // No enumerator gets here; a value outside the enumeration yields an empty text.
  return {};
}

namespace {

// Reads errno, so it must be called directly after the failing call. In the functions below the
// error is built before FdGuard's destructor runs, so its close() cannot overwrite the number.
IoError last_os_error() {
  return IoError::from({errno, std::system_category()});
}

// Closes the descriptor unless released.
struct FdGuard {
  // -1 means that there is nothing to close, either because socket() failed or because release()
  // gave the descriptor away.
  int fd;
  ~FdGuard() {
    if (fd >= 0) ::close(fd);
  }
  int release() { return std::exchange(fd, -1); }
};

}  // namespace

tl::expected<void, IoError> ProtectedRuntimeProvider::protect(int descriptor) const {
  // The protector's own message is dropped: the resolver only sees a failed socket.
  if (!protector_->protect(descriptor))
    return tl::unexpected(IoError::permission_denied("socket protection failed"));
  return {};
}

// Creates, binds, protects and tunes a socket but leaves connecting to the caller, so no packet
// can leave before the protector has agreed. On success the caller owns the raw descriptor; on a
// failure after socket() the guard closes it. When `local` is given, its family must match `v6`,
// or bind fails.
tl::expected<int, IoError> ProtectedRuntimeProvider::open_tcp_socket(
    bool v6, const std::optional<Endpoint>& local) const {
  // Non-blocking because asio and c-ares wait for readiness themselves; close-on-exec keeps the
  // socket out of programs the process starts.
  FdGuard fd{::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0)};
  if (fd.fd < 0) return tl::unexpected(last_os_error());
  if (local && ::bind(fd.fd, local->data(), static_cast<socklen_t>(local->size())) != 0)
    return tl::unexpected(last_os_error());
  if (auto refused = protect(fd.fd); !refused) return tl::unexpected(refused.error());
  const int on = 1;
  if (::setsockopt(fd.fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) != 0)
    return tl::unexpected(last_os_error());
  return fd.release();
}

// Always binds, and takes the family from `local`; port 0 lets the system choose one. Binding
// sends nothing, so protection still comes before the first datagram.
tl::expected<int, IoError> ProtectedRuntimeProvider::open_udp_socket(
    const asio::ip::udp::endpoint& local) const {
  FdGuard fd{::socket(local.address().is_v6() ? AF_INET6 : AF_INET,
                      SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0)};
  if (fd.fd < 0) return tl::unexpected(last_os_error());
  if (::bind(fd.fd, local.data(), static_cast<socklen_t>(local.size())) != 0)
    return tl::unexpected(last_os_error());
  if (auto refused = protect(fd.fd); !refused) return tl::unexpected(refused.error());
  return fd.release();
}

// Opens a protected socket, hands it to asio and races the connect against a timer on the
// provider's clock. After the socket has been opened, the coroutine uses only its parameters and
// locals.
asio::awaitable<tl::expected<asio::ip::tcp::socket, IoError>> ProtectedRuntimeProvider::connect_tcp(
    Endpoint server, std::optional<Endpoint> local,
    std::optional<std::chrono::nanoseconds> timeout) const {
  auto clock = clock_;
  auto fd = open_tcp_socket(server.address().is_v6(), local);
  if (!fd) co_return tl::unexpected(fd.error());
  auto ex = co_await asio::this_coro::executor;
  asio::ip::tcp::socket socket(ex);
  boost::system::error_code ec;
  socket.assign(server.protocol(), *fd, ec);
  // A failed assign leaves the descriptor with this function, so it is closed by hand. After a
  // successful one the asio socket owns it, and each later return path closes it through the
  // socket or hands it on.
  if (ec) {
    ::close(*fd);
    co_return tl::unexpected(IoError::from(ec));
  }
  const auto limit = timeout.value_or(kDnsTcpConnectTimeout);
  const auto now = clock->now();
  // Tests whether now + limit would still fit in the time type. With a positive `now`, a limit of
  // nanoseconds::max() is larger than what remains, so the connect runs without a timer instead of
  // overflowing into a deadline in the past.
  const bool bounded = limit < async::SteadyTime::max() - now;
  if (!bounded) {
    co_await socket.async_connect(server, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return tl::unexpected(IoError::from(ec));
    co_return std::move(socket);
  }
  rpc::ClockTimer timer(ex, clock);
  // Since redirect_error stores a failure in `ec` and does not throw, a refused connect also
  // counts as finished and ends the race. If it threw, the `||` below would go on waiting for the
  // timer.
  auto connecting = socket.async_connect(server, asio::redirect_error(asio::use_awaitable, ec));
  auto expiry = timer.wait_until(now + std::chrono::duration_cast<async::Duration>(limit));
  auto either = std::move(connecting) || std::move(expiry);
  auto outcome = co_await std::move(either);
  // Index 0 is the connect, index 1 the timer. When the timer wins, the connect is cancelled and
  // the returning coroutine destroys the socket.
  if (outcome.index() == 1)
    co_return tl::unexpected(IoError::timed_out("DNS TCP connect timed out"));
  if (ec) co_return tl::unexpected(IoError::from(ec));
  co_return std::move(socket);
}

// The second endpoint is ignored: the socket stays unconnected, so the caller has to name the
// destination when sending and check the sender when receiving.
asio::awaitable<tl::expected<asio::ip::udp::socket, IoError>> ProtectedRuntimeProvider::bind_udp(
    asio::ip::udp::endpoint local, asio::ip::udp::endpoint) const {
  auto fd = open_udp_socket(local);
  if (!fd) co_return tl::unexpected(fd.error());
  asio::ip::udp::socket socket(co_await asio::this_coro::executor);
  boost::system::error_code ec;
  socket.assign(local.protocol(), *fd, ec);
  if (ec) {
    ::close(*fd);
    co_return tl::unexpected(IoError::from(ec));
  }
  co_return std::move(socket);
}

namespace {

constexpr std::uint16_t kDnsPort = 53;
// 253 is the longest textual DNS name without its final dot, and the extra one leaves room for
// that dot.
constexpr std::size_t kMaxHostLength = 253 + 1;

// Accepts a bare address and nothing around it. "::1" parses, while "[::1]", "fe80::1%eth0" and
// text with blanks give no value. Brackets and zones are refused up front because make_address
// could accept a zone suffix.
std::optional<address> parse_numeric(std::string_view text) {
  if (text.empty() || text.find_first_of("%[] \t") != std::string_view::npos) return std::nullopt;
  boost::system::error_code ec;
  auto a = asio::ip::make_address(std::string(text), ec);
  if (ec) return std::nullopt;
  return a;
}

void library_init() {
  // Initialising a function-local static happens once, also when several threads start their first
  // lookup together.
  static const int status = ares_library_init(ARES_LIB_INIT_ALL);
  (void)status;
}

// One record family's outcome.
struct FamilyResult {
  // Tells drive() that the callback has run, whatever its outcome; without it the loop would never
  // end.
  bool done = false;
  // Holds the query's status first and, once a reply has arrived, the status of parsing it.
  int status = ARES_SUCCESS;
  std::vector<address> addresses;
};

struct Lookup {
  FamilyResult v4, v6;
};

// c-ares calls this once per search, with `arg` pointing to the lookup's FamilyResult. It can run
// inside ares_search itself, inside ares_process_fd, or from ares_destroy when the lookup is
// abandoned. `done` is set before the early returns so that a failure also counts as completion.
void on_a(void* arg, int status, int, unsigned char* abuf, int alen) {
  auto* r = static_cast<FamilyResult*>(arg);
  r->done = true;
  r->status = status;
  if (status != ARES_SUCCESS) return;
  std::array<ares_addrttl, 64> records{};
  // Going in, `n` is the capacity; coming out, it is the number of records written. A reply with
  // more than 64 addresses is cut to 64.
  int n = static_cast<int>(records.size());
  r->status = ares_parse_a_reply(abuf, alen, nullptr, records.data(), &n);
  if (r->status != ARES_SUCCESS) return;
  for (int i = 0; i < n; ++i) {
    asio::ip::address_v4::bytes_type b;
    // Both sides hold the address in network byte order, so the bytes are copied without swapping.
    std::memcpy(b.data(), &records[i].ipaddr, 4);
    r->addresses.emplace_back(asio::ip::address_v4(b));
  }
}

// The IPv6 counterpart of on_a, with the same calling rules and the same limit of 64. AAAA records
// carry no zone, so the addresses are built without a scope.
void on_aaaa(void* arg, int status, int, unsigned char* abuf, int alen) {
  auto* r = static_cast<FamilyResult*>(arg);
  r->done = true;
  r->status = status;
  if (status != ARES_SUCCESS) return;
  std::array<ares_addr6ttl, 64> records{};
  int n = static_cast<int>(records.size());
  r->status = ares_parse_aaaa_reply(abuf, alen, nullptr, records.data(), &n);
  if (r->status != ARES_SUCCESS) return;
  for (int i = 0; i < n; ++i) {
    asio::ip::address_v6::bytes_type b;
    std::memcpy(b.data(), &records[i].ip6addr, 16);
    r->addresses.emplace_back(asio::ip::address_v6(b));
  }
}

// The resolver library's socket functions for one lookup: every socket comes from the provider
// (bound, protected, TCP_NODELAY), UDP sockets are never connected, TCP connects are bounded by
// the provider's limit, and no send raises SIGPIPE.
class LookupSockets {
 public:
  using Deadline = async::SteadyTime;

  // Keeps only a reference, so the provider must live as long as this object. lookup_on_strand
  // ensures that by holding a shared_ptr to it.
  explicit LookupSockets(const ProtectedRuntimeProvider& provider) : provider_(provider) {}

  // Connect limits follow the provider's clock.
  const std::shared_ptr<async::Clock>& clock() const { return provider_.clock(); }

  // One table serves all lookups; the instance arrives as the `user` pointer of each hook. It is
  // static because the channel goes on using it after registration.
  static const ares_socket_functions* functions() {
    static const ares_socket_functions f{&LookupSockets::open, &LookupSockets::close,
                                         &LookupSockets::connect, &LookupSockets::receive,
                                         &LookupSockets::send};
    return &f;
  }

  // The earliest deadline of a TCP connect still in progress.
  std::optional<Deadline> next_connect_deadline() const {
    std::optional<Deadline> next;
    for (const auto& [fd, entry] : entries_) {
      // connect() sets the deadline together with `connecting`, so dereferencing it is valid here.
      // Entries already timed out are skipped, or their past deadline would wake the loop again
      // and again.
      if (entry.connecting && !entry.timed_out && (!next || *entry.connect_deadline < *next))
        next = entry.connect_deadline;
    }
    return next;
  }
  // The descriptor showed readiness: its connect, if any, has finished.
  void settled(int fd) {
    // An unknown descriptor is ignored. Readiness also ends a failed connect; the library learns
    // the error from its next operation on the socket.
    if (auto it = entries_.find(fd); it != entries_.end()) it->second.connecting = false;
  }
  // Marks the connects past their deadline as failed; the library then sees every operation on
  // them fail with ETIMEDOUT and moves on to the next server.
  std::vector<int> expire(Deadline now) {
    std::vector<int> expired;
    for (auto& [fd, entry] : entries_) {
      // A deadline equal to `now` counts as passed. Setting `timed_out` ensures that a descriptor
      // is reported once, and it stays set until the close hook erases the entry.
      if (entry.connecting && !entry.timed_out && *entry.connect_deadline <= now) {
        entry.timed_out = true;
        expired.push_back(fd);
      }
    }
    // Returning a separate list matters: processing a descriptor can make the library close it,
    // which changes `entries_` and would break a loop running over the map.
    return expired;
  }

 private:
  struct Entry {
    bool udp = false;
    // UDP only: the server that the library asked to connect to. It is used as the target of sends
    // and as the filter for receives.
    sockaddr_storage destination{};
    socklen_t destination_length = 0;
    bool connecting = false;
    bool timed_out = false;
    // Set only for TCP, by the connect hook.
    std::optional<Deadline> connect_deadline;
  };

  static LookupSockets& self(void* user) { return *static_cast<LookupSockets*>(user); }

  // Family, address and port; flow label and scope as received may differ from what was sent.
  static bool same_endpoint(const sockaddr_storage& a, const sockaddr_storage& b) {
    // Comparing families first makes the casts below valid. Ports and addresses are compared as
    // stored, in network order, since only equality matters.
    if (a.ss_family != b.ss_family) return false;
    if (a.ss_family == AF_INET) {
      const auto& x = reinterpret_cast<const sockaddr_in&>(a);
      const auto& y = reinterpret_cast<const sockaddr_in&>(b);
      return x.sin_port == y.sin_port && x.sin_addr.s_addr == y.sin_addr.s_addr;
    }
    if (a.ss_family == AF_INET6) {
      const auto& x = reinterpret_cast<const sockaddr_in6&>(a);
      const auto& y = reinterpret_cast<const sockaddr_in6&>(b);
      return x.sin6_port == y.sin6_port &&
             std::memcmp(&x.sin6_addr, &y.sin6_addr, sizeof x.sin6_addr) == 0;
    }
    return false;
  }

  // Creates a socket for c-ares through the provider, so a refusal by the protector looks to the
  // library like a failed socket() call.
  static ares_socket_t open(int domain, int type, int, void* user) {
    auto& s = self(user);
    const bool v6 = domain == AF_INET6;
    // Linux can carry flags in the type, so SOCK_DGRAM | SOCK_CLOEXEC must still count as UDP; the
    // flags are masked off before comparing.
    const bool udp = (type & ~(SOCK_NONBLOCK | SOCK_CLOEXEC)) == SOCK_DGRAM;
    // UDP binds to the wildcard address with a port of the system's choice.
    auto fd = udp ? s.provider_.open_udp_socket(
                        asio::ip::udp::endpoint(v6 ? asio::ip::udp::v6() : asio::ip::udp::v4(), 0))
                  : s.provider_.open_tcp_socket(v6, std::nullopt);
    if (!fd) {
      // Both sources of this code are errno numbers: a failed system call gives its own, and a
      // refusal by the protector gives EACCES.
      errno = fd.error().code.value();
      return ARES_SOCKET_BAD;
    }
    // Creates the entry for both kinds of socket; the other hooks find it by descriptor number.
    s.entries_[*fd].udp = udp;
    return *fd;
  }

  static int close(ares_socket_t fd, void* user) {
    // Descriptor numbers are reused, so the entry has to go, or a later socket of this lookup
    // would inherit its flags and deadline.
    self(user).entries_.erase(fd);
    return ::close(fd);
  }

  // For UDP it only notes the destination and reports success. For TCP it starts the real connect
  // and its deadline.
  static int connect(ares_socket_t fd, const sockaddr* address, ares_socklen_t length, void* user) {
    auto& entry = self(user).entries_[fd];
    if (entry.udp) {
      // Keeps the copy below within the storage.
      if (length > sizeof entry.destination) {
        errno = EINVAL;
        return -1;
      }
      std::memcpy(&entry.destination, address, length);
      entry.destination_length = length;
      return 0;
    }
    // Set before connect(), whose result goes to the library unchanged, normally -1 with
    // EINPROGRESS. A connect that succeeds at once also stays marked until the socket's first
    // readiness calls settled().
    entry.connecting = true;
    entry.connect_deadline =
        self(user).clock()->now() + std::chrono::duration_cast<async::Duration>(kDnsTcpConnectTimeout);
    return ::connect(fd, address, length);
  }

  // Returns TCP data as it comes, but for UDP passes on only datagrams that come from the server
  // asked. Otherwise it follows recvfrom, with -1 and errno on failure.
  static ares_ssize_t receive(ares_socket_t fd, void* buffer, size_t length, int flags,
                              sockaddr* from, ares_socklen_t* from_length, void* user) {
    auto it = self(user).entries_.find(fd);
    if (it != self(user).entries_.end() && it->second.timed_out) {
      errno = ETIMEDOUT;
      return -1;
    }
    if (it == self(user).entries_.end() || !it->second.udp)
      return ::recv(fd, buffer, length, flags);
    const Entry& entry = it->second;
    // A datagram from elsewhere is consumed and the next one is tried. The socket is non-blocking,
    // so once the queue is empty recvfrom returns -1 with EAGAIN and the loop ends.
    for (;;) {
      sockaddr_storage source{};
      socklen_t source_length = sizeof source;
      const auto n = ::recvfrom(fd, buffer, length, flags, reinterpret_cast<sockaddr*>(&source),
                                &source_length);
      if (n < 0) return n;
      // The socket is not connected, so anyone can send to it: keep only the server's answers.
      if (!same_endpoint(source, entry.destination)) continue;
      if (from && from_length) {
        // Copies no more than the caller's buffer holds but reports the full length, as recvfrom
        // does when it truncates an address.
        const auto copied = std::min<socklen_t>(*from_length, source_length);
        std::memcpy(from, &source, copied);
        *from_length = source_length;
      }
      return n;
    }
  }

  static ares_ssize_t send(ares_socket_t fd, const iovec* parts, int count, void* user) {
    auto it = self(user).entries_.find(fd);
    msghdr message{};
    // sendmsg only reads the parts; the cast is needed because msghdr has no const member for
    // them.
    message.msg_iov = const_cast<iovec*>(parts);
    message.msg_iovlen = static_cast<std::size_t>(count);
    if (it != self(user).entries_.end()) {
      if (it->second.timed_out) {
        errno = ETIMEDOUT;
        return -1;
      }
      if (it->second.udp) {
        // An unconnected UDP socket has no default peer, so each datagram names the server saved
        // by the connect hook. TCP leaves the name empty.
        message.msg_name = &it->second.destination;
        message.msg_namelen = it->second.destination_length;
      }
    }
    return ::sendmsg(fd, &message, MSG_NOSIGNAL);
  }

  const ProtectedRuntimeProvider& provider_;
  // Keyed by descriptor, from the open hook until the close hook. There is no lock: the lookup's
  // strand runs the hooks one at a time.
  std::map<int, Entry> entries_;
};

// Owns one c-ares channel for one lookup; destroying it ends every exchange still running.
struct AresChannel {
  // Null until ares_init_options has filled it.
  ares_channel channel = nullptr;
  ~AresChannel() {
    if (channel) ares_destroy(channel);
  }
};

// Drives the channel until both queries completed: waits for readiness of the library's sockets
// or for its next time-out, then lets it process.
// Watches one of the library's sockets for readiness without owning it. The library alone closes
// its sockets (through the close hook); a watch only stops watching, also when a cancelled lookup
// unwinds through it. Two owners would close the number twice, and on a runtime of several
// threads the second close could hit an unrelated socket that got the number in between.
struct StopWatching {
  void operator()(asio::posix::stream_descriptor* d) const {
    boost::system::error_code ignored;
    // Pending waits complete with an error, which the handlers in drive() ignore.
    d->cancel(ignored);
    // Gives the number up without closing it; without this call the descriptor's destructor would
    // close the library's socket.
    d->release();
    delete d;
  }
};
using BorrowedDescriptor = std::unique_ptr<asio::posix::stream_descriptor, StopWatching>;

// Each round asks c-ares which sockets it cares about, watches them, sleeps until readiness or a
// time limit, drops the watches and then lets c-ares process. Processing runs the callbacks that
// set `done`, opens and closes sockets through the hooks, and may start new queries, so the socket
// set is read afresh in the next round.
asio::awaitable<void> drive(ares_channel channel, const Lookup& lookup, LookupSockets& sockets) {
  auto ex = co_await asio::this_coro::executor;
  // Shared with the readiness handlers, which may still be queued when a round ends.
  auto wake = std::make_shared<asio::steady_timer>(ex);
  rpc::ClockTimer connect_limit(ex, sockets.clock());
  // Both flags may be set before the first round, since ares_search can finish at once; then
  // nothing is waited for.
  while (!(lookup.v4.done && lookup.v6.done)) {
    std::array<ares_socket_t, ARES_GETSOCK_MAXNUM> socks{};
    // The result is a bit mask over the slots of `socks`; the two macros below test a slot's read
    // and write bits.
    const int mask = ares_getsock(channel, socks.data(), static_cast<int>(socks.size()));
    struct Watch {
      ares_socket_t fd;
      BorrowedDescriptor d;
      // Bit 1 means readable, bit 2 writable. It is shared because a handler may still run after
      // the Watch has gone.
      std::shared_ptr<int> ready = std::make_shared<int>(0);
    };
    std::vector<Watch> watches;
    for (int i = 0; i < ARES_GETSOCK_MAXNUM; ++i) {
      const bool r = ARES_GETSOCK_READABLE(mask, i);
      const bool w = ARES_GETSOCK_WRITABLE(mask, i);
      if (!r && !w) continue;
      Watch watch{socks[i], BorrowedDescriptor(new asio::posix::stream_descriptor(ex, socks[i]))};
      auto ready = watch.ready;
      auto timer = wake;
      if (r) {
        // Only a successful wait marks the socket. Cancelling the timer ends the sleep under way,
        // and a cancelled watch does neither.
        watch.d->async_wait(asio::posix::descriptor_base::wait_read,
                            [ready, timer](boost::system::error_code ec) {
                              if (!ec) {
                                *ready |= 1;
                                timer->cancel();
                              }
                            });
      }
      if (w) {
        watch.d->async_wait(asio::posix::descriptor_base::wait_write,
                            [ready, timer](boost::system::error_code ec) {
                              if (!ec) {
                                *ready |= 2;
                                timer->cancel();
                              }
                            });
      }
      watches.push_back(std::move(watch));
    }
    // The library's own time-outs run on the real clock; the TCP connect limit on the
    // provider's.
    timeval tv{};
    // Null means that no query has a time-out pending, and the wait then falls back to one second.
    // Otherwise the value is used in full: tv_sec 2 and tv_usec 500000 give 2.5 s.
    timeval* limit = ares_timeout(channel, nullptr, &tv);
    wake->expires_after(limit ? std::chrono::seconds(limit->tv_sec) +
                                    std::chrono::microseconds(limit->tv_usec)
                              : std::chrono::microseconds(std::chrono::seconds(1)));
    boost::system::error_code ec;
    if (auto connect_deadline = sockets.next_connect_deadline()) {
      auto woken = wake->async_wait(asio::redirect_error(asio::use_awaitable, ec));
      auto connect_expiry = connect_limit.wait_until(*connect_deadline);
      // Whichever ends first cancels the other. Which one it was does not matter, because
      // readiness and expiry are both checked afterwards.
      auto either = std::move(woken) || std::move(connect_expiry);
      co_await std::move(either);
    } else {
      co_await wake->async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    bool any = false;
    // All watches are dropped before any processing, since handling one socket can make the
    // library close another that would still be watched.
    for (auto& watch : watches) {
      // Stops watching before the library may close the socket below.
      watch.d.reset();
      // Runs before expire() below, so a connect that finished just as its limit passed is not
      // failed.
      if (*watch.ready != 0) sockets.settled(watch.fd);
    }
    for (auto& watch : watches) {
      if (*watch.ready == 0) continue;
      any = true;
      // Passes only the directions that were ready: a value of 1 gives the descriptor for reading
      // and ARES_SOCKET_BAD for writing, while 3 gives it for both.
      ares_process_fd(channel, (*watch.ready & 1) ? watch.fd : ARES_SOCKET_BAD,
                      (*watch.ready & 2) ? watch.fd : ARES_SOCKET_BAD);
    }
    for (int fd : sockets.expire(sockets.clock()->now())) {
      any = true;
      // Offered for reading and writing, so that whichever operation the library tries runs into
      // the hooks' ETIMEDOUT.
      ares_process_fd(channel, fd, fd);
    }
    // With no socket to handle, this call makes c-ares check its own query time-outs, retry or
    // give up. Without it a silent server would keep the loop going for ever.
    if (!any) ares_process_fd(channel, ARES_SOCKET_BAD, ARES_SOCKET_BAD);
  }
}

// Carriage return is included so that files with CRLF line ends parse. For "  ab\r" the first kept
// index is 2 and the last 3, so the length is 3 - 2 + 1 = 2.
std::string trim(std::string s) {
  const auto b = s.find_first_not_of(" \t\r");
  if (b == std::string::npos) return {};
  return s.substr(b, s.find_last_not_of(" \t\r") - b + 1);
}

}  // namespace

// Uses just the given servers and leaves the other Config members at their defaults. An empty list
// is refused, as in from_system_config.
tl::expected<ProtectedResolver, ProtectedDnsError> ProtectedResolver::from_name_servers(
    std::vector<address> servers, SharedProtector protector, std::shared_ptr<async::Clock> clock) {
  if (servers.empty()) return tl::unexpected(ProtectedDnsError::SystemConfigurationUnavailable);
  Config config;
  config.servers = std::move(servers);
  return ProtectedResolver(std::move(config), std::move(protector), std::move(clock));
}

// Reads the resolver file leniently: unknown keywords and unusable values are skipped, and it
// fails only if the file cannot be opened or names no usable server.
tl::expected<ProtectedResolver, ProtectedDnsError> ProtectedResolver::from_system_config(
    SharedProtector protector, std::string resolv_conf) {
  std::ifstream in(resolv_conf);
  if (!in) return tl::unexpected(ProtectedDnsError::SystemConfigurationUnavailable);
  Config config;
  std::string line;
  std::size_t lines = 0;
  // The counter rises before the comparison, so at most 1023 lines are used.
  while (std::getline(in, line) && ++lines < 1024) {
    // Cuts at the first # or ; wherever it stands in the line; without one, find_first_of returns
    // npos and the whole line is kept.
    line = trim(line.substr(0, line.find_first_of("#;")));
    std::istringstream words(line);
    std::string keyword;
    words >> keyword;
    if (keyword == "nameserver") {
      std::string value;
      words >> value;
      // An address with a zone, such as fe80::1%eth0, does not parse and is skipped, as are valid
      // servers after the sixteenth.
      if (auto a = parse_numeric(value); a && config.servers.size() < 16)
        config.servers.push_back(*a);
    } else if (keyword == "search" || keyword == "domain") {
      // A later search or domain line replaces an earlier one instead of adding to it. Both
      // keywords take up to six names.
      config.search.clear();
      for (std::string d; words >> d && config.search.size() < 6;) config.search.push_back(d);
    } else if (keyword == "options") {
      for (std::string o; words >> o;) {
        auto colon = o.find(':');
        // Options without a value, such as "rotate", are skipped.
        if (colon == std::string::npos) continue;
        // atoi gives 0 for text that is not a number, and the clamps then apply: "ndots:x" becomes
        // 0, "attempts:x" becomes 1 and "timeout:60" becomes 30000 ms.
        int value = std::atoi(o.c_str() + colon + 1);
        auto name = o.substr(0, colon);
        if (name == "ndots") config.ndots = std::clamp(value, 0, 15);
        if (name == "timeout") config.timeout_ms = std::clamp(value, 1, 30) * 1000;
        if (name == "attempts") config.attempts = std::clamp(value, 1, 5);
      }
    }
  }
  // Without servers the library would silently ask the loopback address.
  if (config.servers.empty())
    return tl::unexpected(ProtectedDnsError::SystemConfigurationUnavailable);
  return ProtectedResolver(std::move(config), std::move(protector));
}

asio::awaitable<tl::expected<std::vector<Endpoint>, ProtectedDnsError>> ProtectedResolver::resolve(
    std::string host, std::uint16_t port) const {
  // A c-ares channel must not be used by two threads at once, and the executor may run on several.
  // The strand is new for each call, so separate lookups do not wait for each other.
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  // Gets its own copy of the configuration and a shared reference to the provider, so the lookup
  // itself does not use this resolver object.
  auto lookup = lookup_on_strand(config_, provider_, std::move(host), port);
  auto hopped = async::hop(strand, std::move(lookup));
  co_return co_await std::move(hopped);
}

asio::awaitable<tl::expected<std::vector<Endpoint>, ProtectedDnsError>>
ProtectedResolver::lookup_on_strand(Config config,
                                    std::shared_ptr<ProtectedRuntimeProvider> provider,
                                    std::string host, std::uint16_t port) {
  if (auto literal = parse_numeric(host)) co_return std::vector<Endpoint>{Endpoint(*literal, port)};
  // The name goes to c-ares as a C string: with a NUL inside, "a.example\0x" would be looked up as
  // "a.example", so such names are refused.
  if (host.empty() || host.size() > kMaxHostLength || host.find('\0') != std::string::npos) {
    co_return tl::unexpected(ProtectedDnsError::LookupFailed);
  }
  library_init();

  ares_options options{};
  // c-ares reads an option only if its bit is in the mask. These two bits are always set, so the
  // search list comes from `config`; the optional ones below fall back to the library's defaults.
  int mask = ARES_OPT_LOOKUPS | ARES_OPT_DOMAINS;
  std::string lookups = "b";  // DNS only, never the hosts file
  options.lookups = lookups.data();
  std::vector<char*> domains;
  // The interface wants char*, but c-ares makes its own copies. The pointers need to last only
  // until ares_init_options returns.
  for (const auto& d : config.search) domains.push_back(const_cast<char*>(d.c_str()));
  options.domains = domains.data();
  options.ndomains = static_cast<int>(domains.size());
  if (config.ndots) {
    options.ndots = *config.ndots;
    mask |= ARES_OPT_NDOTS;
  }
  if (config.timeout_ms) {
    options.timeout = *config.timeout_ms;
    mask |= ARES_OPT_TIMEOUTMS;
  }
  if (config.attempts) {
    options.tries = *config.attempts;
    mask |= ARES_OPT_TRIES;
  }
  // Both outlive the channel: its destruction completes the callbacks and closes the sockets.
  Lookup lookup;
  LookupSockets sockets(*provider);
  // Locals are destroyed in reverse order, so this declaration has to stay below `lookup` and
  // `sockets`.
  AresChannel owner;
  if (ares_init_options(&owner.channel, &options, mask) != ARES_SUCCESS) {
    co_return tl::unexpected(ProtectedDnsError::ResolverInitialization);
  }
  // c-ares wants a linked list, built here inside a vector. Sizing it once up front keeps the
  // `next` pointers valid; three servers link 0 to 1 to 2, and 2 ends with null.
  std::vector<ares_addr_port_node> nodes(config.servers.size());
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    const auto& a = config.servers[i];
    nodes[i].next = i + 1 < nodes.size() ? &nodes[i + 1] : nullptr;
    nodes[i].udp_port = kDnsPort;
    nodes[i].tcp_port = kDnsPort;
    if (a.is_v4()) {
      nodes[i].family = AF_INET;
      auto b = a.to_v4().to_bytes();
      std::memcpy(&nodes[i].addr.addr4, b.data(), 4);
    } else {
      nodes[i].family = AF_INET6;
      auto b = a.to_v6().to_bytes();
      std::memcpy(&nodes[i].addr.addr6, b.data(), 16);
    }
  }
  // Replaces whatever servers the channel picked up during initialisation.
  if (ares_set_servers_ports(owner.channel, nodes.data()) != ARES_SUCCESS) {
    co_return tl::unexpected(ProtectedDnsError::ResolverInitialization);
  }
  // Has to come before the searches, which may open sockets at once; a socket opened earlier would
  // bypass the provider. `&sockets` becomes the `user` argument of the hooks.
  ares_set_socket_functions(owner.channel, LookupSockets::functions(), &sockets);

  // Both searches are started before the loop, so they run side by side and the slower one sets
  // the total time. ares_search also applies the search domains and ndots.
  ares_search(owner.channel, host.c_str(), ns_c_in, ns_t_a, &on_a, &lookup.v4);
  ares_search(owner.channel, host.c_str(), ns_c_in, ns_t_aaaa, &on_aaaa, &lookup.v6);
  co_await drive(owner.channel, lookup, sockets);

  std::vector<Endpoint> out;
  for (const auto& a : lookup.v4.addresses) out.emplace_back(a, port);
  for (const auto& a : lookup.v6.addresses) out.emplace_back(a, port);
  // One family is enough: if A returns two addresses and AAAA times out, the two IPv4 endpoints
  // are returned and the failure is dropped.
  if (!out.empty()) co_return out;
  auto no_data = [](const FamilyResult& r) {
    // The name exists but has no records of this type. NoAddresses needs this from both families;
    // if one has no data and the other timed out, the result is LookupFailed, since addresses may
    // exist.
    return r.status == ARES_SUCCESS || r.status == ARES_ENODATA;
  };
  if (no_data(lookup.v4) && no_data(lookup.v6))
    co_return tl::unexpected(ProtectedDnsError::NoAddresses);
  co_return tl::unexpected(ProtectedDnsError::LookupFailed);
}

// Held through a shared_ptr, so copies of a source share it and an update through one is seen by
// the others. The mutex guards all other members.
struct ProtectedDnsSource::State {
  mutable std::shared_mutex mutex;
  // Once set, it is not cleared by the functions here.
  bool poisoned = false;
  // No value means that the system file is used. The list is const and gets replaced as a whole,
  // so a reader can keep its pointer after the lock is released.
  std::optional<ServerList> servers;
  // The file is read afresh for each lookup that uses it, so changes on disk take effect without a
  // restart.
  std::string system_config_path = "/etc/resolv.conf";
};

// An empty list is valid here and selects the system configuration. Otherwise it is all or
// nothing: one unparsable entry fails the call, so a mistyped server is not silently left out.
tl::expected<ProtectedDnsSource, ProtectedDnsError> ProtectedDnsSource::create(
    const std::vector<std::string>& servers) {
  auto state = std::make_shared<State>();
  if (!servers.empty()) {
    std::vector<address> parsed;
    for (const auto& text : servers) {
      auto a = parse_numeric(text);
      if (!a) return tl::unexpected(ProtectedDnsError::InvalidServerConfiguration);
      parsed.push_back(*a);
    }
    state->servers = std::make_shared<const std::vector<address>>(std::move(parsed));
  }
  return ProtectedDnsSource(std::move(state));
}

tl::expected<void, ProtectedDnsError> ProtectedDnsSource::update_name_servers(
    std::vector<address> servers) {
  // Unlike create(), an update refuses an empty list, so it cannot switch back to the system
  // configuration.
  if (servers.empty()) return tl::unexpected(ProtectedDnsError::InvalidServerConfiguration);
  // Allocated before the lock is taken, so readers wait only for the pointer swap. Lookups already
  // under way keep their old servers.
  auto list = std::make_shared<const std::vector<address>>(std::move(servers));
  std::unique_lock lock(state_->mutex);
  if (state_->poisoned) return tl::unexpected(ProtectedDnsError::ResolverInitialization);
  state_->servers = std::move(list);
  return {};
}

// Has three outcomes: an error when poisoned, no value for the system configuration, or the list.
tl::expected<std::optional<ServerList>, ProtectedDnsError> ProtectedDnsSource::snapshot() const {
  std::shared_lock lock(state_->mutex);
  if (state_->poisoned) return tl::unexpected(ProtectedDnsError::ResolverInitialization);
  return state_->servers;
}

// From here on updates, snapshots and name lookups fail with ResolverInitialization. Numeric hosts
// still resolve, because resolve() handles them before it looks at the state.
void ProtectedDnsSource::poison() {
  std::unique_lock lock(state_->mutex);
  state_->poisoned = true;
}

void ProtectedDnsSource::set_system_config_path(std::string path) {
  std::unique_lock lock(state_->mutex);
  state_->system_config_path = std::move(path);
}

// Gives the number of servers but not their addresses.
std::string ProtectedDnsSource::debug() const {
  std::shared_lock lock(state_->mutex);
  if (state_->poisoned) return "ProtectedDnsSource { configuration: \"unavailable\" }";
  if (!state_->servers) return "ProtectedDnsSource { explicit_server_count: None }";
  return "ProtectedDnsSource { explicit_server_count: Some(" +
         std::to_string((*state_->servers)->size()) + ") }";
}

asio::awaitable<tl::expected<std::vector<Endpoint>, ProtectedDnsError>> ProtectedDnsSource::resolve(
    std::string host, std::uint16_t port, SharedProtector protector) const {
  // Done first, so a literal address needs neither a working configuration nor a socket.
  if (auto literal = parse_numeric(host)) co_return std::vector<Endpoint>{Endpoint(*literal, port)};
  auto snap = snapshot();
  if (!snap) co_return tl::unexpected(snap.error());
  std::string path;
  {
    // A second, separate lock: the path may be newer than the snapshot. The lock ends with this
    // block, before the co_await below, so it is not held while the coroutine is suspended.
    std::shared_lock lock(state_->mutex);
    path = state_->system_config_path;
  }
  // The three stars go through the expected, the optional and the shared pointer to the vector,
  // which is copied into the resolver.
  auto resolver = *snap ? ProtectedResolver::from_name_servers(***snap, std::move(protector))
                        : ProtectedResolver::from_system_config(std::move(protector), path);
  if (!resolver) co_return tl::unexpected(resolver.error());
  // `resolver` is a local of this coroutine and so stays alive until the lookup has finished.
  co_return co_await resolver->resolve(std::move(host), port);
}

}  // namespace orvane::grpc_transport
