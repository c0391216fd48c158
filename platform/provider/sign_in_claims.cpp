#include "platform/provider/sign_in_claims.h"

#include <charconv>

#include "lib/files/files.h"

namespace orvane::provider {

namespace {

constexpr char kFileName[] = "sign-in-user";
constexpr std::size_t kMaxAttempts = 16;

std::optional<uid_t> parseUid(const std::string& text) {
  std::uint32_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return static_cast<uid_t>(value);
}

}  // namespace

SignInClaims::SignInClaims(ProviderFenceConsumer::ContainerDirectory folder)
    : folder_(std::move(folder)) {}

std::optional<std::filesystem::path> SignInClaims::file() const {
  if (!folder_) return std::nullopt;
  auto folder = folder_();
  if (!folder) return std::nullopt;
  return *folder / kFileName;
}

void SignInClaims::began(uid_t uid, const std::optional<std::string>& attemptId) {
  std::lock_guard guard(lock_);
  signInUser_ = uid;
  currentAttempt_ = attemptId;
  signInStored_ = false;
  if (!attemptId) return;
  if (attempts_.size() >= kMaxAttempts && !attempts_.contains(*attemptId)) {
    attempts_.clear();  // older attempts are over: a new one replaces the one the provider runs
  }
  attempts_[*attemptId] = uid;
}

std::optional<uid_t> SignInClaims::signInUser() const {
  std::lock_guard guard(lock_);
  return signInUser_;
}

std::optional<std::string> SignInClaims::currentAttempt() const {
  std::lock_guard guard(lock_);
  return currentAttempt_;
}

std::optional<uid_t> SignInClaims::attemptUser(const std::string& attemptId) const {
  std::lock_guard guard(lock_);
  auto it = attempts_.find(attemptId);
  if (it == attempts_.end()) return std::nullopt;
  return it->second;
}

void SignInClaims::credentialStored() {
  std::lock_guard guard(lock_);
  signInStored_ = true;
  if (!signInUser_) return;
  const uid_t uid = *signInUser_;
  if (credentialUser_ && *credentialUser_ == uid) return;
  credentialUser_ = uid;
  if (auto path = file()) {
    (void)files::create_directories(path->parent_path(), 0700);
    (void)files::write_atomic(*path, std::to_string(uid), 0600);
  }
}

bool SignInClaims::signInStored() const {
  std::lock_guard guard(lock_);
  return signInStored_;
}

void SignInClaims::clear() {
  std::lock_guard guard(lock_);
  signInUser_.reset();
  currentAttempt_.reset();
  attempts_.clear();
  signInStored_ = false;
  credentialUser_.emplace();
  if (auto path = file()) {
    std::error_code ignored;
    std::filesystem::remove(*path, ignored);
  }
}

std::optional<uid_t> SignInClaims::credentialUser() const {
  std::lock_guard guard(lock_);
  if (!credentialUser_) {
    credentialUser_.emplace();
    if (auto path = file()) {
      if (auto text = files::read_capped(*path, 32)) *credentialUser_ = parseUid(*text);
    }
  }
  return *credentialUser_;
}

}  // namespace orvane::provider
