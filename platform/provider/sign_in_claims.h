// Whose the provider's sign-in state is. Every member of the channel's group may use the
// provider, but a sign-in attempt, the second-factor hold on it and the stored resume credential
// belong to the user who began them: another user is refused them (and does not see the hold),
// and a new sign-in does not end another user's while it lives. Root may act on any.
//
// An attempt has one life: begun (a browser attempt, or a tenant move that held a sign-in restored
// from the stored credential for its second factor), completed, then stored; or it ends cancelled,
// failed, expired or superseded. The orchestrator, which runs it, reports each step and end as it
// happens, and the claims follow; each end is written, and an ended attempt holds nothing: no
// user, no hold. The stored credential becomes a user's only when the provider
// stores the credential that user's own browser attempt produced; storing a restored sign-in
// (a restore, a tenant move or a second-factor release of it) leaves its user as it was. That user
// is kept in a file beside the provider's other state, so a provider started again still knows.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "lib/async/clock.h"
#include "platform/provider/core/fence_consumer.h"
#include "platform/provider/core_adapter.h"

namespace orvane::provider {

std::string_view to_string(SignInEnd end);

// The attempt that lives now.
struct SignInAttempt {
  enum class Phase { inProgress, completed, held };
  uid_t user = 0;
  // The browser attempt's id; none for a hold on a sign-in restored from the stored credential.
  std::optional<std::string> id;
  Phase phase = Phase::inProgress;
  // Made by its user's start of sign-in mode, before any attempt is begun: the user's first step
  // already holds the sign-in, so nothing another member sends ends it before its begin. One no
  // attempt is begun on within `kStartLapse` of its step ends ("expired").
  bool starting = false;
};

class SignInClaims {
 public:
  // `where` names the same folder without making it; the record is read there, and the folder is
  // made only to write it. Without it, `folder` serves both.
  explicit SignInClaims(ProviderFenceConsumer::ContainerDirectory folder,
                        std::function<std::filesystem::path()> where = {},
                        std::shared_ptr<const async::Clock> clock = async::SystemClock::shared());

  // How long a start's claim holds without a begin: as long as a begun attempt's flow waits for
  // the browser. A start whose command line was killed, or whose connection closed, before it
  // began would otherwise hold every other member out until root stops the tunnel.
  static constexpr std::chrono::minutes kStartLapse{5};

  // Root, who may act on any user's sign-in.
  static bool overrides(uid_t uid) { return uid == 0; }

  // `uid` starts sign-in mode: the sign-in is `uid`'s from this step on (see `starting`). Refused
  // (none, and nothing changes) while another user's sign-in lives, unless `uid` is root; a
  // sign-in of `uid`'s own that lives stays as it is (0). Otherwise returns what names this claim
  // to `startEnded`.
  std::optional<std::uint64_t> claimStart(uid_t uid);
  // The start that made claim `serial` failed: the claim ends if no attempt has been begun on it.
  void startEnded(std::uint64_t serial);
  // The tunnel stops: a claim no attempt was begun on ends with it (the orchestrator reports the
  // end of every attempt and hold it ran).
  void tunnelStopped();
  // `uid` begins a browser attempt, ending (superseding) the one that lived; its own start's claim
  // becomes the attempt's. Refused (false, and nothing changes) while another user's sign-in
  // lives, unless `uid` is root.
  bool begin(uid_t uid, const std::string& attemptId);
  // A tenant move of `uid` failed: a hold on a restored sign-in the orchestrator reported since,
  // and nobody has taken, is `uid`'s. Nothing changes while an attempt lives (a hold on it stays
  // that attempt's).
  void holdRestored(uid_t uid);
  // The attempt `attemptId` (none: the hold on a restored sign-in) ended, if it is the one that
  // lives.
  void ended(const std::optional<std::string>& attemptId, SignInEnd why);
  // What the orchestrator reports of the attempts it runs: the living one follows it.
  void reported(const SignInReport& report);
  // A tenant commit or second-factor release put a sign-in to use (see `SignInCommit`): its
  // credential, when stored and produced by a user's browser attempt, is now that user's; the
  // attempt it came from, if it lives, is over.
  void committed(const SignInCommit& commit);

  std::optional<SignInAttempt> live() const;
  // Who began the browser attempt `attemptId` last (of the most recent attempts).
  std::optional<uid_t> attemptUser(const std::string& attemptId) const;
  // Whose stored credential it is; none when no sign-in through this channel has recorded it.
  std::optional<uid_t> credentialUser() const;
  // Signed out, reset or enrolled anew: no attempt lives and no stored credential is anyone's.
  void clear();

 private:
  std::optional<std::filesystem::path> file() const;
  void endLocked(SignInEnd why);
  // Ends a start's claim that has outlived `kStartLapse`; every judgement looks first.
  void lapseLocked() const;

  ProviderFenceConsumer::ContainerDirectory folder_;
  std::function<std::filesystem::path()> where_;
  std::shared_ptr<const async::Clock> clock_;
  mutable std::mutex lock_;
  mutable std::optional<SignInAttempt> live_;
  mutable async::SteadyTime startedAt_{};  // of the living claim made by a start
  // A hold on a restored sign-in was reported that no user has taken yet.
  bool restoredHoldUnowned_ = false;
  std::uint64_t serial_ = 0;  // of the living claim made by a start
  // Who began the most recent browser attempts, newest last: ids come from outside, so a few.
  std::deque<std::pair<std::string, uid_t>> begun_;
  mutable std::optional<std::optional<uid_t>> credentialUser_;  // read from the file once
};

}  // namespace orvane::provider
