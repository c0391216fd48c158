// A sans-IO ICE agent (RFC 8445) for one data stream with one component over UDP. It never
// touches a socket or reads a clock: the caller passes received STUN messages with their
// addresses and the current instant, and takes out transmits, events and the instant at which
// it wants `handle_timeout` again. Consent freshness (RFC 7675) keeps a selected pair alive.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "lib/ice/candidate.h"
#include "lib/secret/secret.h"
#include "lib/stun/message.h"

namespace ice {

using Instant = std::chrono::steady_clock::time_point;
using Duration = std::chrono::steady_clock::duration;
using namespace std::chrono_literals;

struct Credentials {
  std::string ufrag;
  secret::String pwd;

  // 8 and 24 characters of the ICE alphabet (RFC 8839 ice-char), never a ':'.
  static Credentials random();
  friend bool operator==(const Credentials&, const Credentials&) = default;
};
// Both fields print as "[redacted]".
std::ostream& operator<<(std::ostream& os, const Credentials& c);

// `n` ICE characters (letters, digits, "+" and "/": 64 symbols, 6 random bits each), taken six
// bits at a time from the low end of the words `next_word` draws.
std::string random_ice_chars(std::size_t n, const std::function<std::uint64_t()>& next_word);

// Bounds on a peer's credentials (RFC 8839): a ufrag of 4 to 256 and a password of 22 to 256
// ICE characters. What a peer sends goes into every check's USERNAME and MESSAGE-INTEGRITY key.
inline constexpr std::size_t kMinUfragChars = 4;
inline constexpr std::size_t kMinPwdChars = 22;
inline constexpr std::size_t kMaxCredentialChars = 256;
// Whether a peer's ufrag and password are within those bounds and of the ICE alphabet.
bool well_formed_remote(std::string_view ufrag, std::string_view pwd);

// Addresses a remote candidate may never name: checks and punches would go to this host itself,
// a link-local service (the cloud metadata address among them), nowhere or to many hosts.
// Loopback (127/8, ::1), link-local (169.254/16, fe80::/10), unspecified (0/8, ::), the
// limited broadcast and multicast (224/4, ff00::/8); IPv4-mapped IPv6 as its IPv4 address.
// Private LAN ranges are not among them: peers on one LAN meet there.
bool is_non_routable(const stun::IpAddress& ip);
bool is_loopback(const stun::IpAddress& ip);

enum class ConnectionState : std::uint8_t { New, Checking, Connected, Completed, Disconnected };
std::string_view to_string(ConnectionState state);

struct Timing {
  Duration initial_rto = 500ms;
  Duration max_rto = 4s;
  unsigned max_retransmits = 3;
  // Ta: one new check per interval (RFC 8445 section 14.2).
  Duration pacing = 50ms;
  // How long the controlling agent waits for better pairs after its first valid pair.
  Duration nomination_wait = 1s;
  // Each consent request follows the last after 0.8 to 1.2 times this, drawn afresh (RFC 7675),
  // so that agents started together do not send in step.
  Duration consent_interval = 5s;
  Duration consent_timeout = 30s;
  // A wake-up also serves the checks, retransmissions, nomination and consent requests due
  // within this much after it, so a caller that sleeps until poll_timeout wakes once for
  // deadlines that fall close together. Nothing is served earlier than its deadline minus this
  // (checks keep their Ta grid: one served early does not pull the next forward), nothing later
  // than poll_timeout, and a lost consent is still declared on its own deadline.
  Duration slack = Duration::zero();
};

struct Transmit {
  SocketAddress source;
  SocketAddress destination;
  std::vector<std::uint8_t> bytes;
};

namespace events {
struct StateChanged {
  ConnectionState state;
};
// The pair chosen to send on: `source` is the local transport address checks leave from (the
// base, or the relayed address), `destination` the remote candidate.
struct NominatedSend {
  SocketAddress source;
  SocketAddress destination;
};
// A remote address proved, by an authenticated check, that it reaches `destination`.
struct DiscoveredRecv {
  SocketAddress source;
  SocketAddress destination;
};
struct CredentialsChanged {
  Credentials credentials;
};
}  // namespace events
using Event = std::variant<events::StateChanged, events::NominatedSend, events::DiscoveredRecv,
                           events::CredentialsChanged>;

struct CandidateEntry {
  Candidate candidate;
  bool discarded = false;
};

enum class Receive : std::uint8_t { Accepted, NotMine };

struct TransactionIdHash {
  std::size_t operator()(const stun::TransactionId& id) const noexcept;
};

class Agent {
 public:
  // Bounds on what peers can make the agent hold.
  static constexpr std::size_t kMaxLocalCandidates = 32;
  static constexpr std::size_t kMaxRemoteCandidates = 64;
  static constexpr std::size_t kMaxPairs = 256;

  explicit Agent(Credentials local, Timing timing = {});

  void set_timing(Duration initial_rto, Duration max_rto, unsigned max_retransmits);
  const Timing& timing() const { return timing_; }
  void set_controlling(bool controlling);
  bool controlling() const { return controlling_; }
  void set_remote_credentials(Credentials remote);
  const Credentials& local_credentials() const { return local_; }
  // An ICE restart: new local credentials, every remote candidate, pair and check dropped.
  void set_local_credentials(Credentials local);

  // Returns the candidate as stored, or nothing when declined (not UDP, not component 1,
  // unspecified address, redundant, or too many).
  std::optional<Candidate> add_local_candidate(Candidate candidate);
  // False when declined (not UDP, not component 1, another ufrag, a non-routable address,
  // redundant, or too many). Loopback is kept only while a local host candidate is on loopback
  // too, or the caller allowed it: agents on one machine's loopback meet there, and no other
  // agent has a reason to name it.
  bool add_remote_candidate(Candidate candidate);
  // For a caller whose own addresses are on loopback before any candidate is (relayed only).
  void set_loopback_remotes(bool allowed) { loopback_remotes_ = allowed; }
  // Stops using a local candidate (for example a released relayed address): its pairs, but the
  // selected one, fail at once; when no pair is left to check the state becomes Disconnected.
  bool discard_local_candidate(const SocketAddress& address);
  // Valid until the next call that adds or discards a candidate.
  const std::vector<CandidateEntry>& local_candidates() const { return locals_; }
  const std::vector<CandidateEntry>& remote_candidates() const { return remotes_; }

  // Whether a message is this agent's: a request or indication whose USERNAME names our
  // ufrag, or a response to one of our transactions. Cheap; no authentication.
  bool owns(const stun::Message& message) const;
  // A STUN message that arrived from `source` at the local transport address `destination`.
  Receive handle_stun(Instant now, const SocketAddress& source, const SocketAddress& destination,
                      const stun::Message& message);

  // Serves every deadline up to `now` plus the timing's slack.
  void handle_timeout(Instant now);
  std::optional<Instant> poll_timeout() const;
  std::optional<Transmit> poll_transmit();
  std::optional<Event> poll_event();

  ConnectionState state() const { return state_; }
  // Checks still to send or answer: triggered ones, or pairs waiting, frozen or in progress.
  bool checks_pending() const;
  // A transmit waits to be taken by poll_transmit.
  bool has_transmit() const { return !transmits_.empty(); }
  // Round-trip time of the last unambiguous check on the selected pair.
  std::optional<Duration> nominated_rtt() const;
  // Prefix of every transaction id this agent creates; lets a demultiplexer route responses.
  std::uint32_t transaction_tag() const { return tag_; }

 private:
  enum class PairState : std::uint8_t { Frozen, Waiting, InProgress, Succeeded, Failed };
  struct Pair {
    std::size_t local;
    std::size_t remote;
    std::uint64_t priority = 0;
    PairState state = PairState::Frozen;
    std::string foundation;
    bool nominated = false;
    bool nominating = false;
    bool nominate_on_success = false;
    std::optional<Duration> rtt;
  };
  struct Transaction {
    std::size_t pair;
    SocketAddress from;
    SocketAddress to;
    std::vector<std::uint8_t> bytes;
    Instant sent_at;
    Instant next_at;
    Duration rto;
    unsigned retransmits = 0;
    bool use_candidate = false;
    bool consent = false;
    bool controlling = false;
    // Superseded by a triggered check: no retransmissions, and no answer is no failure.
    bool cancelled = false;
  };

  void set_state(ConnectionState s);
  void form_pairs();
  void add_pair(std::size_t local, std::size_t remote);
  std::uint64_t pair_priority(const Pair& p) const;
  void resort_pairs();
  std::optional<std::size_t> find_pair(std::size_t local, std::size_t remote) const;
  std::optional<std::size_t> local_for_destination(const SocketAddress& dest,
                                                   const SocketAddress& source) const;
  std::optional<std::size_t> remote_by_address(const SocketAddress& a) const;
  bool host_on_loopback() const;
  bool reaches(const SocketAddress& destination, std::size_t local) const;
  SocketAddress send_address(std::size_t local) const;

  void handle_request(Instant now, const SocketAddress& source, const SocketAddress& dest,
                      const stun::Message& m);
  void handle_response(Instant now, const SocketAddress& source, const SocketAddress& dest,
                       const stun::Message& m);
  void on_success(Instant now, Transaction txn, const SocketAddress& mapped, bool retransmitted);
  void reply_error(const SocketAddress& source, const SocketAddress& dest, const stun::Message& m,
                   std::uint16_t code, std::string_view reason, bool sign);
  void send_check(Instant now, std::size_t pair, bool use_candidate, bool consent);
  std::optional<std::size_t> next_ordinary_check();
  void trigger(std::size_t pair);
  void unfreeze_foundation(const std::string& foundation);
  void maybe_nominate(Instant horizon);
  void select(Instant now, std::size_t pair);
  void prune_after_nomination();
  Duration next_consent_delay() const;
  void update_completion();
  bool nominating() const;
  void fail_pair(std::size_t pair);
  stun::TransactionId new_transaction_id() const;

  Credentials local_;
  std::optional<Credentials> remote_;
  bool loopback_remotes_ = false;
  Timing timing_;
  bool controlling_ = false;
  std::uint64_t tiebreaker_ = 0;
  std::uint32_t tag_ = 0;
  ConnectionState state_ = ConnectionState::New;

  std::vector<CandidateEntry> locals_;
  std::vector<CandidateEntry> remotes_;
  std::vector<Pair> pairs_;
  // Pair indices by descending priority.
  std::vector<std::size_t> order_;
  std::deque<std::size_t> triggered_;
  std::unordered_map<stun::TransactionId, Transaction, TransactionIdHash> transactions_;
  std::vector<SocketAddress> discovered_;
  std::uint32_t prflx_counter_ = 0;

  Instant next_check_at_{};
  std::optional<Instant> first_valid_at_;
  std::optional<std::size_t> selected_;
  Instant last_consent_{};
  Instant next_consent_at_{};

  std::deque<Transmit> transmits_;
  std::deque<Event> events_;
};

}  // namespace ice
