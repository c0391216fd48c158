/*
 * Keeps single sign-on coordination state as small files in an app group container, where several
 * processes can meet: three versioned records and one installation identity. A record is loaded by
 * a capped read, decoding and a version check, and stored by an atomic write followed by the
 * backup-exclusion mark. The record methods take no lock themselves, so a sequence of them that
 * must not interleave with another process belongs inside withLockBody. The identity works without
 * that lock, because linking a finished file into place lets one creator win.
 */
#include "app/sso/sso_credential_coordination.h"

#include <fcntl.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>

#include "lib/files/files.h"
#include "lib/secret/encoding.h"

namespace orvane::app {

using Kind = SsoStoreError::Kind;

namespace {
// 65536 bytes; a larger record is reported as corrupt, not as unavailable.
constexpr std::size_t kMaxRecordFile = 64 * 1024;
constexpr std::size_t kMaxIdentityFile = 4096;

// Owns its descriptor, -1 meaning none. Hand it over by swapping the numbers, as withLockBody
// does: a copied Fd would close the same descriptor twice.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Start 0 with length 0 covers the whole file, however long it grows. l_pid must be 0 for the
// open-file-description commands.
int lockRange(int fd, short type, int command) {
  struct flock fl {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = 0;
  fl.l_len = 0;
  fl.l_pid = 0;
  int rc;
  // A signal can interrupt a blocked wait for the lock; that is not a failure, so the call is
  // repeated.
  do {
    rc = ::fcntl(fd, command, &fl);
  } while (rc != 0 && errno == EINTR);
  return rc;
}

bool fsyncDirectory(const std::filesystem::path& dir) {
  Fd d{::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  return d.fd >= 0 && ::fsync(d.fd) == 0;
}
}  // namespace

// A file system without extended attributes (ENOTSUP) counts as success, since the mark cannot
// exist there. Otherwise the value is read back, and only the single byte '1' passes; a missing
// file gives false.
bool SsoBackupExclusion::exclude(const std::filesystem::path& file) {
  static constexpr char kOn = '1';
  if (::setxattr(file.c_str(), kSsoBackupExcludedXattr.data(), &kOn, 1, 0) != 0) {
    return errno == ENOTSUP;
  }
  char value = 0;
  auto got = ::getxattr(file.c_str(), kSsoBackupExcludedXattr.data(), &value, 1);
  if (got < 0) return errno == ENOTSUP;
  return got == 1 && value == kOn;
}

// Hashing turns any namespace text, slashes included, into 64 hex digits that fit in a file name.
std::string ssoNamespaceHash(std::string_view ssoNamespace) {
  auto digest = sha256(asBytesView(ssoNamespace));
  return secret::hex_encode(asBytesView(digest));
}

AppGroupSsoCredentialCoordination::AppGroupSsoCredentialCoordination(
    host::storage::AppGroupContainers containers, std::string appGroupID,
    std::string_view ssoNamespace, std::shared_ptr<SsoBackupExclusion> exclusion)
    : containers_(std::move(containers)), appGroupID_(std::move(appGroupID)),
      exclusion_(exclusion ? std::move(exclusion) : std::make_shared<SsoBackupExclusion>()) {
  // Instances with the same namespace and group arrive at the same three names and so share
  // records; another namespace gets its own set.
  auto hash = ssoNamespaceHash(ssoNamespace);
  deletionFenceFileName_ = ".orvane-sso-deletion-" + hash + ".json";
  coreClearFenceFileName_ = ".orvane-sso-core-clear-" + hash + ".json";
  reservationFileName_ = ".orvane-sso-reservation-" + hash + ".json";
}

SsoResult<std::filesystem::path> AppGroupSsoCredentialCoordination::containerURL() const {
  auto url = containers_.container_url(appGroupID_);
  if (!url) return ssoFailure(Kind::invalidConfiguration);
  return *url;
}

// An open-file-description lock: unlike a classic record lock, closing another descriptor of
// the same file in this process (another store's lock, any read of the file) does not drop it.
SsoResult<void> AppGroupSsoCredentialCoordination::withLockBody(
    const std::function<SsoResult<void>()>& body) {
  auto container = containerURL();
  if (!container) return tl::unexpected(container.error());
  // The lock's name has no namespace hash, so all namespaces in one container take turns on the
  // same lock.
  auto path = *container / kSsoLockFileName;
  // A lock file only this user's processes can open (one others could open, they could hold for
  // ever), taken again when another process replaced it meanwhile.
  Fd lock;
  for (int round = 0;; ++round) {
    auto opened = files::open_private_lock_file(path);
    if (!opened || round == 8) return ssoFailure(Kind::temporarilyUnavailable);
    Fd taken{*opened};
    // Blocks without a time limit until the present holder lets go.
    if (lockRange(taken.fd, F_WRLCK, F_OFD_SETLKW) != 0) {
      return ssoFailure(Kind::temporarilyUnavailable);
    }
    // The lock belongs to the file, not to its path. If the path now leads to another file,
    // newcomers would lock that one and not be kept out, so the check has to come after the lock
    // is held.
    if (files::still_at(taken.fd, path)) {
      // Leaves -1 in taken, so its destructor does not close the descriptor just kept.
      std::swap(lock.fd, taken.fd);
      break;
    }
  }
  // Declared after lock and so destroyed before it: the range is unlocked while the descriptor is
  // still open, also when body throws.
  struct Release {
    int fd;
    ~Release() { lockRange(fd, F_UNLCK, F_OFD_SETLK); }
  } release{lock.fd};
  // The body must not call withLockBody again: the nested call would open the file anew and wait
  // for ever on the lock its caller holds.
  return body();
}

SsoResult<std::optional<std::string>> AppGroupSsoCredentialCoordination::loadRecord(
    const std::string& fileName) {
  auto container = containerURL();
  if (!container) return tl::unexpected(container.error());
  auto bytes = files::read_capped(*container / fileName, kMaxRecordFile);
  if (!bytes) {
    // A missing file is a successful load of nothing, which callers can tell from a failed read.
    if (bytes.error().kind == files::Error::Kind::NotFound) return std::nullopt;
    // An oversized record is no record of ours.
    if (bytes.error().kind == files::Error::Kind::TooLarge) {
      return ssoFailure(Kind::corruptCredential);
    }
    return ssoFailure(Kind::temporarilyUnavailable);
  }
  return std::optional<std::string>(std::move(*bytes));
}

// The mark is applied after every write and is best effort: if it fails, the record is already in
// place and the store still succeeds.
SsoResult<void> AppGroupSsoCredentialCoordination::storeRecord(const std::string& bytes,
                                                               const std::string& fileName) {
  auto container = containerURL();
  if (!container) return tl::unexpected(container.error());
  auto path = *container / fileName;
  if (!files::write_atomic(path, bytes)) return ssoFailure(Kind::temporarilyUnavailable);
  (void)exclusion_->exclude(path);
  return {};
}

SsoResult<void> AppGroupSsoCredentialCoordination::clearRecord(const std::string& fileName) {
  auto container = containerURL();
  if (!container) return tl::unexpected(container.error());
  auto path = *container / fileName;
  // A file that is already gone counts as cleared, so clearing twice succeeds.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return ssoFailure(Kind::temporarilyUnavailable);
  }
  return {};
}

namespace {
// Passes a read error and an absent record straight through, so decode sees only bytes that were
// really loaded.
template <typename Record, typename Decode>
SsoResult<std::optional<Record>> decodeLoaded(SsoResult<std::optional<std::string>> loaded,
                                              Decode decode) {
  if (!loaded) return tl::unexpected(loaded.error());
  if (!*loaded) return std::nullopt;
  auto record = decode(**loaded);
  if (!record) return tl::unexpected(record.error());
  // Only version 1 is accepted: a record that decodes well but says 2 is reported as corrupt, not
  // as absent.
  if (record->version != 1) return ssoFailure(Kind::corruptCredential);
  return std::optional<Record>(std::move(*record));
}
}  // namespace

SsoResult<std::optional<SsoCredentialDeletionFence>>
AppGroupSsoCredentialCoordination::loadDeletionFence() {
  return decodeLoaded<SsoCredentialDeletionFence>(loadRecord(deletionFenceFileName_),
                                                  decodeDeletionFence);
}
SsoResult<void> AppGroupSsoCredentialCoordination::storeDeletionFence(
    const SsoCredentialDeletionFence& fence) {
  return storeRecord(encodeRecord(fence), deletionFenceFileName_);
}
SsoResult<void> AppGroupSsoCredentialCoordination::clearDeletionFence() {
  return clearRecord(deletionFenceFileName_);
}
// This fence has a file of its own, so storing or clearing it leaves the deletion fence and the
// reservation as they were.
SsoResult<std::optional<SsoCoreClearFence>>
AppGroupSsoCredentialCoordination::loadCoreClearFence() {
  return decodeLoaded<SsoCoreClearFence>(loadRecord(coreClearFenceFileName_),
                                         decodeCoreClearFence);
}
SsoResult<void> AppGroupSsoCredentialCoordination::storeCoreClearFence(
    const SsoCoreClearFence& fence) {
  return storeRecord(encodeRecord(fence), coreClearFenceFileName_);
}
SsoResult<void> AppGroupSsoCredentialCoordination::clearCoreClearFence() {
  return clearRecord(coreClearFenceFileName_);
}
SsoResult<std::optional<SsoInteractiveReservationRecord>>
AppGroupSsoCredentialCoordination::loadReservation() {
  return decodeLoaded<SsoInteractiveReservationRecord>(loadRecord(reservationFileName_),
                                                       decodeReservation);
}
SsoResult<void> AppGroupSsoCredentialCoordination::storeReservation(
    const SsoInteractiveReservationRecord& record) {
  return storeRecord(encodeRecord(record), reservationFileName_);
}
SsoResult<void> AppGroupSsoCredentialCoordination::clearReservation() {
  return clearRecord(reservationFileName_);
}

// With failClosed, a file that cannot be marked is removed and the call fails; without it, the
// file stays and the call succeeds whatever the mark's outcome.
SsoResult<void> applyBackupExclusion(SsoBackupExclusion& exclusion,
                                     const std::filesystem::path& file, bool failClosed) {
  if (exclusion.exclude(file) || !failClosed) return {};
  ::unlink(file.c_str());
  return ssoFailure(Kind::temporarilyUnavailable);
}

namespace {
// Missing, unreadable, oversized, empty and non-UTF-8 files all give nothing, so the caller cannot
// conclude that the path is free.
std::optional<std::string> readIdentity(const std::filesystem::path& path) {
  auto bytes = files::read_capped(path, kMaxIdentityFile);
  if (!bytes || bytes->empty() || !isValidUtf8(*bytes)) return std::nullopt;
  return std::move(*bytes);
}

// exists is kept apart from failed because the caller can then adopt the identity that got there
// first.
enum class Created { yes, exists, failed };

// Writes the whole file under a private name and links it into place, so the identity file
// never exists half-written and an existing one is never replaced.
Created createWhole(const std::filesystem::path& path, std::string_view content) {
  // The private name is in the same directory because a hard link cannot cross file systems.
  auto temp = path.parent_path() / (path.filename().string() + ".tmp-" + randomUUIDText());
  {
    Fd fd{::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600)};
    if (fd.fd < 0) return Created::failed;
    // A short write counts as failure. Syncing before the link means the final name does not
    // appear ahead of its content on disk.
    bool ok = ::write(fd.fd, content.data(), content.size()) ==
                  static_cast<ssize_t>(content.size()) &&
              ::fsync(fd.fd) == 0;
    if (!ok) {
      ::unlink(temp.c_str());
      return Created::failed;
    }
  }
  // Unlike rename, link fails with EEXIST when the name is taken.
  int rc = ::link(temp.c_str(), path.c_str());
  // Saved now, because the unlink below may overwrite errno.
  int err = errno;
  ::unlink(temp.c_str());
  if (rc != 0) return err == EEXIST ? Created::exists : Created::failed;
  // The content is synced already; this makes the new directory entry last as well.
  fsyncDirectory(path.parent_path());
  return Created::yes;
}
}  // namespace

// The flag in the result says whether this call created the identity. If A and B both find none
// and A links first, B gets exists, reads A's text and returns it with false, so both use one id.
SsoResult<SsoInstallationIdentity> loadOrCreateInstallationID(
    const host::storage::AppGroupContainers& containers, std::string_view appGroupID,
    SsoBackupExclusion& exclusion) {
  auto container = containers.container_url(appGroupID);
  if (!container) return ssoFailure(Kind::invalidConfiguration);
  auto path = *container / kSsoInstallationIDFileName;
  if (auto existing = readIdentity(path)) {
    (void)applyBackupExclusion(exclusion, path, false);
    return SsoInstallationIdentity{std::move(*existing), false};
  }
  auto id = randomUUIDText();
  switch (createWhole(path, id)) {
    case Created::yes:
      // A new identity is kept only if it can be marked; otherwise its file is removed and the
      // next call starts with a fresh id. Existing identities are marked on a best-effort basis.
      if (auto excluded = applyBackupExclusion(exclusion, path, true); !excluded) {
        return tl::unexpected(excluded.error());
      }
      return SsoInstallationIdentity{std::move(id), true};
    case Created::exists:
      if (auto adopted = readIdentity(path)) {
        (void)applyBackupExclusion(exclusion, path, false);
        return SsoInstallationIdentity{std::move(*adopted), false};
      }
      // The name is taken but its content is unusable, for instance empty; the file is left alone
      // and not replaced.
      return ssoFailure(Kind::temporarilyUnavailable);
    case Created::failed:
      break;
  }
  return ssoFailure(Kind::temporarilyUnavailable);
}

}  // namespace orvane::app
