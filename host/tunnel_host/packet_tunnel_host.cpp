/*
 * Serves the frames of the provider channel and keeps the tunnel's status between its clients and
 * one provider. A frame is checked against the rights table, decoded, queued by user and
 * connection where it needs admission, saving or handling, and then started, stopped, saved or
 * passed on. Status, session number and waiting replies share mutex_; events and provider calls
 * that may take long run after it is released. Start and stop reach the provider through control_,
 * and their completions count only while the session number still matches. A signal thread at the
 * end turns process signals into a stop.
 */
#include "host/tunnel_host/packet_tunnel_host.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>

#include "host/storage/app_groups.h"
#include "lib/async/thread_name.h"
#include "lib/files/files.h"

namespace orvane::host::tunnel_host {

namespace {

// Indexed by the numeric value of SessionStatus, so the order must follow the enum: value 3 gives
// "connected". The names go out in status replies and events, so clients see them as spelled here.
constexpr std::array<std::string_view, 6> kStatusNames = {
    "invalid", "disconnected", "connecting", "connected", "reasserting", "disconnecting"};
// Used in both directions: to_string indexes it by StopReason, and parse_stop_reason turns a
// position back into the enum. Moving an entry changes which reason a client's name selects;
// "userInitiated" is position 1 and so StopReason 1.
constexpr std::array<std::string_view, 17> kReasonNames = {
    "none", "userInitiated", "providerFailed", "noNetworkAvailable",
    "unrecoverableNetworkChange", "providerDisabled", "authenticationCanceled",
    "configurationFailed", "idleTimeout", "configurationDisabled", "configurationRemoved",
    "superceded", "userLogout", "userSwitch", "connectionFailed", "sleep", "appUpdate"};
constexpr std::size_t kMaxConfiguration = 1 << 20;

// Runs a completion once, however often and from wherever it is called.
template <typename... Args, typename F>
std::function<void(Args...)> once(F f) {
  // The flag is shared, not held by value, because std::function copies its target: each copy must
  // see that another one has already run. exchange returns the old value, so of two threads
  // calling together exactly one gets false and goes on.
  auto done = std::make_shared<std::atomic<bool>>(false);
  return [done, f = std::move(f)](Args... args) {
    if (!done->exchange(true)) f(std::move(args)...);
  };
}

}  // namespace

ipc::Error host_error(std::int64_t code, std::string description) {
  return ipc::Error{"OrvaneTunnelHost", code, std::move(description), {}, nullptr};
}

// The uid is put both in the text for a person and in user_info for a program, which then needs no
// parsing of the message.
ipc::Error setup_change_refused(const Caller& caller, std::string_view what) {
  auto uid = std::to_string(caller.uid);
  auto error =
      host_error(kSetupChangeRefused,
                 "user " + uid +
                     " may start, stop and sign in the device as it is set up, but only root, "
                     "the provider's own user or the owner of its configurations may " +
                     std::string(what) + "; ask one of them to do it");
  error.user_info["uid"] = uid;
  return error;
}

ipc::Error stop_refused(const Caller& caller, std::string why) {
  auto uid = std::to_string(caller.uid);
  auto error = host_error(kStopRefused, "the tunnel was not stopped: " + std::move(why));
  error.user_info["uid"] = uid;
  return error;
}

ipc::Error start_refused(const Caller& caller, std::string why) {
  auto uid = std::to_string(caller.uid);
  auto error = host_error(kStartRefused, "the tunnel was not started: " + std::move(why));
  error.user_info["uid"] = uid;
  return error;
}

std::string_view to_string(SessionStatus status) {
  return kStatusNames[static_cast<std::size_t>(status)];
}
std::string_view to_string(StopReason reason) {
  return kReasonNames[static_cast<std::size_t>(reason)];
}
// Matches the whole name with its exact case; an unknown or empty name gives nullopt, which handle
// answers with error 2.
std::optional<StopReason> parse_stop_reason(std::string_view name) {
  for (std::size_t i = 0; i < kReasonNames.size(); ++i) {
    if (kReasonNames[i] == name) return static_cast<StopReason>(i);
  }
  return std::nullopt;
}

// A name that is not plain, a file that cannot be read and one that does not decode all give
// nullopt, so callers cannot tell a missing configuration from a damaged one.
std::optional<PropertyDictionary> FileConfigurationStore::load(std::string_view bundle_id) {
  // The id becomes a file name under dir_, so it is checked before any path is built from it.
  if (!storage::is_plain_group_id(bundle_id)) return std::nullopt;
  auto text = files::read_capped(dir_ / (std::string(bundle_id) + ".json"), kMaxConfiguration);
  if (!text) return std::nullopt;
  auto decoded = decode_dictionary(*text);
  if (!decoded) return std::nullopt;
  return std::move(*decoded);
}

bool FileConfigurationStore::save(std::string_view bundle_id,
                                  const PropertyDictionary& configuration) {
  if (!storage::is_plain_group_id(bundle_id)) return false;
  // Encoding comes before the file system is touched: a dictionary that cannot be encoded leaves
  // the stored copy as it was.
  auto encoded = try_encode_dictionary(configuration);
  if (!encoded) return false;
  // The directory and file are created for the owner alone (0700 and 0600), since the
  // configuration is read back as the provider's stored setup.
  if (!files::create_directories(dir_, 0700)) return false;
  return files::write_atomic(dir_ / (std::string(bundle_id) + ".json"), *encoded, 0600).has_value();
}

// Until set_setup_users is called, root and the process's effective user may change the setup. The
// store and applier are held by reference and must outlive the host.
PacketTunnelHost::PacketTunnelHost(std::string bundle_id, ConfigurationStore& store,
                                   TunnelSettingsApplier& applier, Events events)
    : bundle_id_(std::move(bundle_id)),
      store_(store),
      applier_(applier),
      events_(std::move(events)),
      setup_users_{0, ::geteuid()} {}

// Queued admissions and saves hold `this`, so the queues are closed before the members they use
// are destroyed.
PacketTunnelHost::~PacketTunnelHost() {
  admissions_.close();
  messages_.close();
  saves_.close();
}

// messages_ is replaced without taking mutex_, so this must not run while message() may be
// entering work.
void PacketTunnelHost::set_message_runtime(Turns::Post post, std::size_t width) {
  messages_.close();
  messages_ = Turns(std::move(post), width);
}

// The pointer is not owned. Queued work copies it and uses it later without the lock, so the
// provider must outlive that work even after being replaced here.
void PacketTunnelHost::set_provider(TunnelProvider* provider) {
  std::lock_guard lock(mutex_);
  provider_ = provider;
}

// Replaces the whole list, defaults included: a list holding just 1000 takes the right away from
// uid 0 as well.
void PacketTunnelHost::set_setup_users(std::vector<uid_t> users) {
  std::lock_guard lock(mutex_);
  setup_users_ = std::move(users);
}

Caller PacketTunnelHost::caller_of(const ipc::Request& request) const {
  std::lock_guard lock(mutex_);
  const uid_t uid = request.peer.uid;
  return {uid, std::find(setup_users_.begin(), setup_users_.end(), uid) != setup_users_.end()};
}

SessionStatus PacketTunnelHost::status() const {
  std::lock_guard lock(mutex_);
  return status_;
}

// Call with mutex_ held. The event is appended to `after` instead of being sent, so that the
// caller runs it once the lock is released and a handler may ask for status() again. Setting the
// same status twice sends no second event.
void PacketTunnelHost::set_status_locked(SessionStatus status,
                                         std::vector<std::function<void()>>& after) {
  if (status_ == status) return;
  status_ = status;
  after.push_back([this, status] { events_(FrameKind::status_changed, to_string(status)); });
}

void PacketTunnelHost::handle(ipc::Request request, ipc::Reply reply) {
  // Looked up from the raw byte before the cast, so kinds 16 and 17, which are events, end here
  // like any unknown number.
  const auto right = frame_right(request.kind);
  if (!right) return reply.fail(host_error(5, "unknown request kind"));
  const auto caller = caller_of(request);
  const bool may_change = *right == Right::member || caller.may_change_setup;
  switch (static_cast<FrameKind>(request.kind)) {
    case FrameKind::start: {
      auto options = decode_dictionary(request.payload);
      if (!options) return reply.fail(host_error(3, "malformed start options"));
      // The options are copied twice, once for the provider to judge at admission and once for the
      // start itself.
      return admitted(FrameKind::start, request, caller, *options, reply,
                      [this, options = *options, caller, reply]() mutable {
                        start(std::move(options), caller, std::move(reply));
                      });
    }
    case FrameKind::stop: {
      auto reason = parse_stop_reason(request.payload);
      if (!reason) return reply.fail(host_error(2, "unknown stop reason"));
      // A member's stop must not end another user's sign-in: the provider knows whose lives.
      return admitted(FrameKind::stop, request, caller, {}, reply,
                      [this, reason = *reason, caller, reply]() mutable {
                        stop_with(reason, caller, reply);
                      });
    }
    case FrameKind::message:
      return message(std::move(request), std::move(reply));
    case FrameKind::set_configuration: {
      // Decoded before the save is queued, so a malformed payload is answered at once and takes no
      // turn.
      auto configuration = decode_dictionary(request.payload);
      if (!configuration) return reply.fail(host_error(3, "malformed provider configuration"));
      // Saved on the worker and answered once saved. The configuration holds the installation's
      // fence, which decides every later start; an application sends its saved copy before each
      // start, so a member's copy of the one already held changes nothing and is taken.
      auto save = [this, caller, may_change, configuration = std::move(*configuration), reply,
                   kind = request.kind] {
        if (!may_change) {
          // Compared when the job runs, not when the frame arrived, so the answer reflects what
          // the store holds at that moment. With nothing stored a member is refused, as there is
          // no copy to match.
          if (auto held = store_.load(bundle_id_); held && *held == configuration) {
            return reply.send(kind, {});
          }
          return reply.fail(setup_change_refused(caller, "replace the provider configuration"));
        }
        if (!store_.save(bundle_id_, configuration)) {
          return reply.fail(host_error(4, "provider configuration could not be saved"));
        }
        reply.send(kind, {});
      };
      return saves_.enter(request.peer.uid, request.connection, std::move(save));
    }
    case FrameKind::status:
      return reply.send(request.kind, std::string(to_string(status())));
    case FrameKind::status_changed:
    case FrameKind::tunnel_cancelled:
      break;
  }
  // In the table but served by no case above: refused all the same.
  reply.fail(host_error(5, "unknown request kind"));
}

// Asks the provider's admit before running `go`, which may therefore run later and on another
// thread. Admission is a first check: start and stop_with judge again through take, because the
// state can change in between.
void PacketTunnelHost::admitted(FrameKind kind, const ipc::Request& request, Caller caller,
                                PropertyDictionary options, ipc::Reply reply,
                                std::function<void()> go) {
  TunnelProvider* provider;
  {
    std::lock_guard lock(mutex_);
    provider = provider_;
  }
  // Setup users skip the queue and run `go` on the calling thread. Without a provider there is no
  // one to ask, and `go` finds that out for itself.
  if (caller.may_change_setup || provider == nullptr) return go();
  admissions_.enter(request.peer.uid, request.connection,
                    [provider, kind, caller, options = std::move(options), reply = std::move(reply),
                     go = std::move(go)]() mutable {
                      provider->admit(kind, caller, options,
                                      [reply, go](std::optional<ipc::Error> refusal) {
                                        if (refusal) return reply.fail(*refusal);
                                        go();
                                      });
                    });
}

// Takes the session and reserves the reply under the lock, then hands the work to the control
// thread. The reply is sent later by whichever comes first: the provider's completion, a stop's
// completion or a cancel.
void PacketTunnelHost::start(PropertyDictionary options, Caller caller, ipc::Reply reply) {
  std::vector<std::function<void()>> after;
  TunnelProvider* provider;
  std::uint64_t session;
  {
    std::lock_guard lock(mutex_);
    // A second start would replace the first one's completion while the provider still
    // holds it; only a disconnected tunnel takes a start.
    if (status_ != SessionStatus::disconnected || provider_ == nullptr) {
      return reply.fail(host_error(1, "the tunnel is not disconnected"));
    }
    // Runs with mutex_ held, in one step with the status check, so no other start or stop can slip
    // between the judgement and the change to connecting.
    if (auto refusal = provider_->take(FrameKind::start, caller, options)) {
      return reply.fail(*refusal);
    }
    provider = provider_;
    // Each start gets a new number, which its completion carries. If this start is session 4 and a
    // cancel raises the counter to 5, a late completion for 4 changes nothing.
    session = ++session_;
    pending_start_ = reply;
    set_status_locked(SessionStatus::connecting, after);
  }
  for (auto& f : after) f();
  auto completion =
      once<std::optional<ipc::Error>>([this, session](std::optional<ipc::Error> error) {
        std::vector<std::function<void()>> later;
        std::optional<ipc::Reply> answer;
        {
          std::lock_guard lock(mutex_);
          // A stop keeps the session number but moves the status to disconnecting. The start's
          // completion then returns here, leaving pending_start_ for the stop's completion to fail
          // with error 6.
          if (session != session_ || !pending_start_ || status_ != SessionStatus::connecting) {
            return;  // stopped or cancelled meanwhile; the start was answered then
          }
          answer = std::move(pending_start_);
          pending_start_.reset();
          set_status_locked(error ? SessionStatus::disconnected : SessionStatus::connected,
                            later);
        }
        // The sender gets its answer before the status event goes out, both outside the lock.
        if (error) {
          answer->fail(*error);
        } else {
          answer->send(static_cast<std::uint8_t>(FrameKind::start), {});
        }
        for (auto& f : later) f();
      });
  // The provider's start reads and may rewrite its records on disk: on the control thread, so
  // the channel goes on serving meanwhile.
  control_.post([provider, options = std::move(options), caller,
                 completion = std::move(completion)]() mutable {
    provider->start_tunnel(std::move(options), caller, std::move(completion));
  });
}

// True when a stop was taken or one is already under way; false when none was, so the caller need
// not wait for a completion.
bool PacketTunnelHost::stop(StopReason reason) {
  // The process's own stop (a signal, its shutdown) is the system's, as root's is.
  return stop_with(reason, Caller{0, true}, std::nullopt);
}

bool PacketTunnelHost::stop_with(StopReason reason, Caller caller,
                                 std::optional<ipc::Reply> reply) {
  std::vector<std::function<void()>> after;
  TunnelProvider* provider;
  std::uint64_t session;
  {
    std::lock_guard lock(mutex_);
    // Stopping a stopped tunnel succeeds: the request is answered with an empty reply, and the
    // provider is not called.
    if (status_ == SessionStatus::disconnected || status_ == SessionStatus::invalid) {
      if (reply) reply->send(static_cast<std::uint8_t>(FrameKind::stop), {});
      return false;
    }
    if (status_ == SessionStatus::disconnecting) {
      // The reply waits for the first stop's completion. This request's own reason is dropped,
      // since the provider already has the first one's.
      if (reply) pending_stops_.push_back(std::move(*reply));
      return true;  // joins the stop under way
    }
    provider = provider_;
    if (provider == nullptr) {  // no provider: nothing runs that could stop
      if (reply) pending_stops_.push_back(std::move(*reply));
      return false;
    }
    // Judged in the same step as the stop is taken: a stop admitted before a claim was made
    // cannot land after it.
    if (auto refusal = provider->take(FrameKind::stop, caller, {})) {
      if (reply) reply->fail(*refusal);
      return false;
    }
    if (reply) pending_stops_.push_back(std::move(*reply));
    // The number is not raised, so that this stop's completion still matches the session it ends;
    // only a start or a cancel moves it on.
    session = session_;
    set_status_locked(SessionStatus::disconnecting, after);
  }
  for (auto& f : after) f();
  auto completion = once<>([this, session, reason] {
    std::vector<std::function<void()>> later;
    std::optional<ipc::Reply> start;
    std::vector<ipc::Reply> stops;
    {
      std::lock_guard lock(mutex_);
      // A cancel or a newer start has moved on meanwhile, and the cancel has already taken the
      // waiting replies.
      if (session != session_) return;
      // Set only if the stop came while the start was still connecting; after a successful start
      // it is empty and no one is failed.
      start = std::move(pending_start_);
      pending_start_.reset();
      stops.swap(pending_stops_);
      set_status_locked(SessionStatus::disconnected, later);
    }
    if (start) {
      auto error = host_error(6, "the tunnel stopped before it started");
      // A stop no one asked for is the process ending: the start was never refused, and its
      // sender may hand it to the next provider.
      if (reason == StopReason::none) error.user_info["providerEnding"] = "true";
      start->fail(std::move(error));
    }
    for (auto& r : stops) r.send(static_cast<std::uint8_t>(FrameKind::stop), {});
    for (auto& f : later) f();
  });
  // Behind any start still on its way, so the provider sees them in the order they were taken.
  control_.post([provider, reason, completion = std::move(completion)]() mutable {
    provider->stop_tunnel(reason, std::move(completion));
  });
  return true;
}

// The first payload byte is the flag and the rest belongs to the application: "\1abc" asks for a
// reply and carries "abc". A flag alone is valid and passes on an empty message.
void PacketTunnelHost::message(ipc::Request request, ipc::Reply reply) {
  if (request.payload.empty() || static_cast<unsigned char>(request.payload[0]) > 1) {
    return reply.fail(host_error(3, "malformed provider message"));
  }
  bool wants_reply = request.payload[0] == 1;
  const auto caller = caller_of(request);
  TunnelProvider* provider;
  {
    std::lock_guard lock(mutex_);
    provider = provider_;
  }
  if (provider == nullptr) return reply.fail(host_error(7, "no provider is running"));
  auto bytes = request.payload.substr(1);
  auto kind = static_cast<std::uint8_t>(FrameKind::message);
  // Answered once handled, reply wanted or not: until then the message counts against its
  // connection's budget, so no connection can pile up work the provider has yet to do.
  auto done = once<std::optional<std::string>>(
      [reply, kind, wants_reply](std::optional<std::string> data) {
        // Data gets flag 1 in front, so "ok" goes back as three bytes. Otherwise one zero byte is
        // sent, also when the provider returned data no one asked for. The string is built by
        // length because a "\0" literal would convert to an empty string.
        reply.send(kind, wants_reply && data ? "\1" + *data : std::string(1, '\0'));
      });
  messages_.enter(request.peer.uid, request.connection,
                  [provider, caller, bytes = std::move(bytes), done = std::move(done)]() mutable {
                    provider->handle_app_message(std::move(bytes), caller, std::move(done));
                  });
}

std::optional<ProtocolConfiguration> PacketTunnelHost::protocol_configuration() {
  // Read from the store at each call, so a configuration saved since the last call is seen; it is
  // nullopt when nothing usable is stored.
  return ProtocolConfiguration{store_.load(bundle_id_)};
}

// For a provider that ends the tunnel by itself. It answers a waiting start with the error and
// waiting stops with success, since the tunnel is down as they asked, and does not call
// stop_tunnel.
void PacketTunnelHost::cancel_tunnel_with_error(std::optional<ipc::Error> error) {
  std::vector<std::function<void()>> after;
  std::optional<ipc::Reply> start;
  {
    std::lock_guard lock(mutex_);
    if (status_ == SessionStatus::disconnected || status_ == SessionStatus::invalid) return;
    ++session_;  // completions of the cancelled session no longer count
    start = std::move(pending_start_);
    pending_start_.reset();
    auto stops = std::move(pending_stops_);
    pending_stops_.clear();
    for (auto& r : stops) {
      after.push_back([r] { r.send(static_cast<std::uint8_t>(FrameKind::stop), {}); });
    }
    set_status_locked(SessionStatus::disconnected, after);
  }
  auto cancelled = error ? *error : host_error(8, "the provider cancelled the tunnel");
  if (start) start->fail(cancelled);
  // The event's payload stays empty when the provider gave no error, although a waiting start is
  // still failed with error 8. This event precedes the change to disconnected.
  events_(FrameKind::tunnel_cancelled, error ? ipc::encode_error(*error) : std::string());
  for (auto& f : after) f();
}

void PacketTunnelHost::set_tunnel_network_settings(std::optional<NetworkSettings> settings,
                                                   StartCompletion done) {
  // Shields the caller from a second completion; the applier runs it on its own host thread, not
  // on the caller's.
  auto finish = once<std::optional<ipc::Error>>(std::move(done));
  applier_.apply(std::move(settings), [finish](std::optional<TunnelError> error) {
    if (!error) return finish(std::nullopt);
    // The host's settings failure as the provider sees it: fixed text, never input.
    finish(host_error(9, error->message()));
  });
}

namespace {
// A signal handler gets no context argument, so the descriptor is process-wide: one SigtermStop
// can be active at a time. -1 means there is none.
std::atomic<int> sigterm_fd{-1};
void on_sigterm(int) {
  // write may change errno, and the interrupted code may be about to read it, so it is put back on
  // return. The handler does no more than write a byte, as locks and allocation are not allowed in
  // a signal handler.
  int saved = errno;
  char b = 1;
  int fd = sigterm_fd.load();
  if (fd >= 0) [[maybe_unused]] auto n = ::write(fd, &b, 1);
  errno = saved;
}
}  // namespace

SigtermStop::SigtermStop(PacketTunnelHost& host, std::function<void()> idle) {
  // O_NONBLOCK keeps the handler from hanging on a full pipe; a byte lost then does not matter, as
  // others are still waiting to be read. If the pipe cannot be made, no handler is installed and
  // no thread started.
  if (::pipe2(pipe_, O_CLOEXEC | O_NONBLOCK) != 0) return;
  // Published before the handlers are installed, so the first signal already has somewhere to
  // write.
  sigterm_fd = pipe_[1];
  struct sigaction action {};
  action.sa_handler = on_sigterm;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (std::size_t i = 0; i < std::size(kSignals); ++i)
    ::sigaction(kSignals[i], &action, &previous_[i]);
  // The thread holds `host` by reference until the destructor joins it, so the host must outlive
  // this object.
  thread_ = std::thread([this, &host, idle = std::move(idle)] {
    ::async::set_thread_name("orvane-sigterm-stop");
    for (;;) {
      pollfd p{pipe_[0], POLLIN, 0};
      // poll fails with EINTR after a signal handler even with SA_RESTART, so a failure just means
      // polling again.
      if (::poll(&p, 1, -1) < 0) continue;
      char buf[16];
      auto n = ::read(pipe_[0], buf, sizeof buf);
      if (n == 0) return;  // our own close: shutting down
      if (n < 0) continue;
      for (ssize_t i = 0; i < n; ++i) {
        // Signals write 1 and the destructor writes 0. The bytes are taken in order: {1, 0} first
        // asks for the stop, then ends the thread.
        if (buf[i] == 0) return;
      }
      // `idle` runs on this thread when no stop was taken or under way, so no completion would
      // follow to end the process. A second signal during a stop joins it and does not call
      // `idle`.
      if (!host.stop(StopReason::none) && idle) idle();
    }
  });
}

SigtermStop::~SigtermStop() {
  if (pipe_[1] < 0) return;
  // The former handlers come back first, then the descriptor is withdrawn, and the zero byte wakes
  // the thread. The pipe is closed after the join, because the thread reads it until then.
  // Destroying the object from within `idle` would make the thread join itself.
  for (std::size_t i = 0; i < std::size(kSignals); ++i)
    ::sigaction(kSignals[i], &previous_[i], nullptr);
  sigterm_fd = -1;
  char zero = 0;
  [[maybe_unused]] auto n = ::write(pipe_[1], &zero, 1);
  thread_.join();
  ::close(pipe_[0]);
  ::close(pipe_[1]);
}

}  // namespace orvane::host::tunnel_host
