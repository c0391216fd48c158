// Whose the provider's sign-in state is. Every member of the channel's group may use the
// provider, but a browser sign-in attempt, the second-factor hold on that sign-in and the stored
// resume credential belong to the user who began them: another user is refused them (and does
// not see the hold), and a new sign-in does not end another user's while it goes on or until its
// credential is stored. Root may act on any. The stored credential becomes a user's only when the
// provider stores the credential of that user's sign-in; its user is kept in a file beside the
// provider's other state, so a provider started again still knows whose it is.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "platform/provider/core/fence_consumer.h"

namespace orvane::provider {

class SignInClaims {
 public:
  explicit SignInClaims(ProviderFenceConsumer::ContainerDirectory folder);

  // Root, who may act on any user's sign-in.
  static bool overrides(uid_t uid) { return uid == 0; }

  // `uid` began a sign-in: a browser attempt (with its id) or a tenant transition that may hold
  // the sign-in for a second factor.
  void began(uid_t uid, const std::optional<std::string>& attemptId);
  // Who began the sign-in the provider holds now; none before any.
  std::optional<uid_t> signInUser() const;
  std::optional<uid_t> attemptUser(const std::string& attemptId) const;
  // The browser attempt `signInUser` began last, if the sign-in began with one.
  std::optional<std::string> currentAttempt() const;

  // The provider stored the credential of the sign-in it holds: the stored credential is now the
  // user's who began that sign-in (unchanged when none did: then the sign-in came from it).
  void credentialStored();
  // Whether the credential of the sign-in held now was stored since it began.
  bool signInStored() const;
  // Whose stored credential it is; none when no sign-in through this channel has recorded it.
  std::optional<uid_t> credentialUser() const;
  // Signed out, reset or enrolled anew: no sign-in and no stored credential is anyone's.
  void clear();

 private:
  std::optional<std::filesystem::path> file() const;

  ProviderFenceConsumer::ContainerDirectory folder_;
  mutable std::mutex lock_;
  std::optional<uid_t> signInUser_;
  std::optional<std::string> currentAttempt_;
  bool signInStored_ = false;
  // Most recent attempts only: ids come from outside.
  std::map<std::string, uid_t> attempts_;
  mutable std::optional<std::optional<uid_t>> credentialUser_;  // read from the file once
};

}  // namespace orvane::provider
