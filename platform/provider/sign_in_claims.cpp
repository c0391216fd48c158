/*
 * Keeps one record of whose sign-in lives and judges each step against it under a single mutex. A
 * start claims the record, a begun attempt takes it over and notes its user under the attempt's
 * id, and reports move its phase. A commit looks that id up to learn whose credential was stored.
 * Helpers ending in Locked expect the mutex held, since it is not recursive.
 */
#include "platform/provider/sign_in_claims.h"

#include <algorithm>
#include <charconv>

#include "lib/async/on_behalf.h"
#include "lib/files/files.h"
#include "lib/log/log.h"

namespace orvane::provider {

namespace {

constexpr char kFileName[] = "sign-in-user";
// A seventeenth id pushes out the oldest; attemptUser then finds no one for that one, and a commit
// of it leaves the credential's user as it was.
constexpr std::size_t kMaxAttempts = 16;

// The whole text must be one decimal number that fits 32 bits: "1000" gives 1000, while "1000"
// with a trailing newline, "-1" and "4294967296" each give none.
std::optional<uid_t> parseUid(const std::string& text) {
  std::uint32_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return static_cast<uid_t>(value);
}

}  // namespace

std::string_view to_string(SignInEnd end) {
  switch (end) {
    case SignInEnd::stored:
      return "stored";
    case SignInEnd::unstored:
      return "put to use, nothing stored";
    case SignInEnd::cancelled:
      return "cancelled";
    case SignInEnd::failed:
      return "failed";
    case SignInEnd::expired:
      return "expired";
    case SignInEnd::superseded:
      return "superseded";
  }
  return "ended";
}

SignInClaims::SignInClaims(ProviderFenceConsumer::ContainerDirectory folder,
                           std::function<std::filesystem::path()> where,
                           std::shared_ptr<const async::Clock> clock)
    : folder_(std::move(folder)), where_(std::move(where)), clock_(std::move(clock)) {}

std::optional<std::filesystem::path> SignInClaims::file() const {
  if (where_) return where_() / kFileName;
  if (!folder_) return std::nullopt;
  auto folder = folder_();
  if (!folder) return std::nullopt;
  return *folder / kFileName;
}

// No timer runs: a start's claim made at 12:00:00 still holds at 12:04:59 and ends at the first
// look from 12:05:00 on. Attempts and holds do not lapse here.
void SignInClaims::lapseLocked() const {
  if (!live_ || !live_->starting || clock_->now() - startedAt_ < kStartLapse) return;
  async::OnBehalfScope attempts(live_->user);
  logging::logger("SignInClaims")
      ->info("sign-in start of uid {} ended: {}, no sign-in was begun on it", live_->user,
             to_string(SignInEnd::expired));
  live_.reset();
}

void SignInClaims::endLocked(SignInEnd why) {
  if (!live_) return;
  // The attempt's user caused it, whoever's request ends it.
  async::OnBehalfScope attempts(live_->user);
  logging::logger("SignInClaims")
      ->info("sign-in {} of uid {} ended: {}",
             live_->starting ? "start" : live_->id ? "attempt" : "hold", live_->user,
             to_string(why));
  live_.reset();
}

std::optional<std::uint64_t> SignInClaims::claimStart(uid_t uid) {
  std::lock_guard guard(lock_);
  lapseLocked();
  // The same user starting again shares the claim: the serial is the same and the five minutes are
  // not renewed. For a begun attempt or a hold the answer is 0, which startEnded ignores, so a
  // failed start cannot end it.
  if (live_ && live_->user == uid) return live_->starting ? serial_ : 0;
  if (live_ && !overrides(uid)) return std::nullopt;
  endLocked(SignInEnd::superseded);
  restoredHoldUnowned_ = false;
  live_ = SignInAttempt{uid, std::nullopt, SignInAttempt::Phase::inProgress, true};
  startedAt_ = clock_->now();
  return ++serial_;
}

void SignInClaims::startEnded(std::uint64_t serial) {
  std::lock_guard guard(lock_);
  // A stale serial is passed over: if root's claim 2 superseded claim 1, the failure of the first
  // start leaves claim 2 alone.
  if (serial != 0 && live_ && live_->starting && serial_ == serial) endLocked(SignInEnd::failed);
}

void SignInClaims::tunnelStopped() {
  std::lock_guard guard(lock_);
  if (live_ && live_->starting) endLocked(SignInEnd::cancelled);
}

bool SignInClaims::begin(uid_t uid, const std::string& attemptId) {
  std::lock_guard guard(lock_);
  lapseLocked();
  if (live_ && live_->user != uid && !overrides(uid)) return false;
  // One's own start's claim goes on as the attempt: nothing of it ended.
  if (live_ && live_->starting && live_->user == uid) live_.reset();
  endLocked(SignInEnd::superseded);
  live_ = SignInAttempt{uid, attemptId};
  // An id begun again moves to the newest place under its latest user, so each id has one entry.
  std::erase_if(begun_, [&](const auto& entry) { return entry.first == attemptId; });
  if (begun_.size() >= kMaxAttempts) begun_.pop_front();
  begun_.emplace_back(attemptId, uid);
  return true;
}

void SignInClaims::holdRestored(uid_t uid) {
  std::lock_guard guard(lock_);
  lapseLocked();
  if (!restoredHoldUnowned_) return;
  // A start's claim is its user's move's to hold; anyone else's move was refused meanwhile.
  if (live_ && !(live_->starting && (live_->user == uid || overrides(uid)))) return;
  restoredHoldUnowned_ = false;
  live_ = SignInAttempt{uid, std::nullopt, SignInAttempt::Phase::held};
}

void SignInClaims::ended(const std::optional<std::string>& attemptId, SignInEnd why) {
  std::lock_guard guard(lock_);
  if (!attemptId) restoredHoldUnowned_ = false;
  // A start's claim has no id either, so without the starting test the end of a restored hold
  // would match it.
  if (live_ && !live_->starting && live_->id == attemptId) endLocked(why);
}

void SignInClaims::reported(const SignInReport& report) {
  using Phase = SignInAttempt::Phase;
  // Handed on before the lock is taken, because ended takes it itself.
  if (report.kind == SignInReport::Kind::ended) {
    ended(report.attemptId, report.end);
    return;
  }
  std::lock_guard guard(lock_);
  // This report names no user, so only a flag is raised; holdRestored later turns it into a live
  // hold of the user whose move failed.
  if (report.kind == SignInReport::Kind::held && !report.attemptId &&
      (!live_ || live_->starting)) {
    restoredHoldUnowned_ = true;
    return;
  }
  if (!live_ || live_->starting || live_->id != report.attemptId) return;
  live_->phase = report.kind == SignInReport::Kind::held ? Phase::held : Phase::completed;
}

void SignInClaims::committed(const SignInCommit& commit) {
  std::lock_guard guard(lock_);
  if (commit.stored && commit.attemptId) {
    auto it = std::find_if(begun_.rbegin(), begun_.rend(),
                           [&](const auto& entry) { return entry.first == *commit.attemptId; });
    // An attempt not begun through this channel (or long forgotten) changes no one's.
    if (it != begun_.rend() && !(credentialUser_ && *credentialUser_ == it->second)) {
      credentialUser_ = it->second;
      if (auto path = file()) {
        (void)files::create_directories(path->parent_path(), 0700);
        (void)files::write_atomic(*path, std::to_string(it->second), 0600);
      }
    }
  }
  // The sign-in put to use is over as an attempt, its credential stored or not: nothing of it is
  // left to take over.
  if (live_ && live_->id == commit.attemptId) {
    endLocked(commit.stored ? SignInEnd::stored : SignInEnd::unstored);
  }
}

std::optional<SignInAttempt> SignInClaims::live() const {
  std::lock_guard guard(lock_);
  lapseLocked();
  return live_;
}

std::optional<uid_t> SignInClaims::attemptUser(const std::string& attemptId) const {
  std::lock_guard guard(lock_);
  for (auto it = begun_.rbegin(); it != begun_.rend(); ++it) {
    if (it->first == attemptId) return it->second;
  }
  return std::nullopt;
}

void SignInClaims::clear() {
  std::lock_guard guard(lock_);
  live_.reset();
  restoredHoldUnowned_ = false;
  begun_.clear();
  // An outer value holding an empty inner one means "known to be nobody", so credentialUser does
  // not go back to the file.
  credentialUser_.emplace();
  if (auto path = file()) {
    std::error_code ignored;
    std::filesystem::remove(*path, ignored);
  }
}

std::optional<uid_t> SignInClaims::credentialUser() const {
  std::lock_guard guard(lock_);
  if (!credentialUser_) {
    // Filled before reading, so a missing or unparsable file is remembered as nobody and not tried
    // again.
    credentialUser_.emplace();
    if (auto path = file()) {
      if (auto text = files::read_capped(*path, 32)) *credentialUser_ = parseUid(*text);
    }
  }
  return *credentialUser_;
}

}  // namespace orvane::provider
