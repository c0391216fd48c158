// The sign-in resume credential on disk: one envelope bound to an installation and a sign-in
// epoch, a high-water mark of the highest fence accepted, and a lock file that serialises every
// operation of every store object and process. Nothing is cached between operations.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "platform/provider/core/errors.h"

namespace orvane::contract {
// The name is enough here, as `AcceptedFenceHighWater::from` takes the record by reference; only
// the source file needs its full definition.
struct FenceRecord;
}

namespace orvane::provider {

using Digest = std::array<std::uint8_t, 32>;

// What a stored credential is bound to. A claim must present values equal to those in the
// envelope, so a change in any one of them makes the old credential unclaimable.
struct SsoGenerations {
  // The SHA-256 of the fence record's installation id; any other length is refused.
  std::vector<std::uint8_t> installationDigest;
  // Goes up by exactly one each time `replaceAfterPrepare` stores a new credential. It has no
  // counterpart in the high-water mark.
  std::uint64_t credentialGeneration = 0;
  std::uint64_t authLogoutGeneration = 0;
  std::uint64_t activeAuthEpoch = 0;
  friend bool operator==(const SsoGenerations&, const SsoGenerations&) = default;
};

// Three counters that are judged separately. There is deliberately no ordering operator to rely
// on: one mark can be ahead in one counter and behind in another. The zero defaults are the lowest
// possible mark.
struct AcceptedFenceHighWater {
  std::uint64_t installationRevision = 0;
  std::uint64_t authLogoutGeneration = 0;
  std::uint64_t activeAuthEpoch = 0;
  static AcceptedFenceHighWater from(const contract::FenceRecord& record);
  friend bool operator==(const AcceptedFenceHighWater&, const AcceptedFenceHighWater&) = default;
};

// The numbers are written to disk as one byte, so renumbering would change the meaning of existing
// files. Zero is not a state, which lets `decode` refuse a zeroed byte.
enum class SsoLifecycle : std::uint8_t { available = 1, inFlight = 2, quarantined = 3 };
std::string_view lifecycleName(SsoLifecycle lifecycle);

// Applied when saving, replacing and decoding, and part of the read cap. Lowering it makes larger
// credentials already on disk unreadable.
inline constexpr std::size_t kMaxCredentialBytes = 65536;
// 4 tag bytes, two 2-byte fields, a 32-byte digest, three 8-byte counters, 1 lifecycle byte and a
// 4-byte length: 4 + 4 + 32 + 24 + 1 + 4 = 69. Change it together with `encode`, since the read
// cap is built on it.
inline constexpr std::size_t kEnvelopeHeaderBytes = 69;
// 4 tag bytes, a 2-byte version and three 8-byte counters: 4 + 2 + 24 = 30.
inline constexpr std::size_t kHighWaterBytes = 30;

// The envelope as held in memory. It contains the credential itself, so every copy of this struct
// is another copy of the secret.
struct SsoResumeEnvelope {
  Digest installationDigest{};
  std::uint64_t credentialGeneration = 0;
  std::uint64_t authLogoutGeneration = 0;
  std::uint64_t activeAuthEpoch = 0;
  SsoLifecycle lifecycle = SsoLifecycle::available;
  std::vector<std::uint8_t> credentialBytes;

  std::vector<std::uint8_t> encode() const;
  static tl::expected<SsoResumeEnvelope, SsoStoreError> decode(std::span<const std::uint8_t> bytes);
  friend bool operator==(const SsoResumeEnvelope&, const SsoResumeEnvelope&) = default;
};

std::vector<std::uint8_t> encodeHighWater(const AcceptedFenceHighWater& mark);
tl::expected<AcceptedFenceHighWater, SsoStoreError> decodeHighWater(std::span<const std::uint8_t> bytes);

// The store's file operations.
class SsoStoreIO {
 public:
  virtual ~SsoStoreIO() = default;
  // None when the file does not exist; `maxBytes` caps the read.
  virtual tl::expected<std::optional<std::vector<std::uint8_t>>, SsoStoreError> read(
      const std::filesystem::path& path, std::size_t maxBytes) = 0;
  // An implementation must leave either the old content or the new. A half-written envelope would
  // be refused as corrupt and block claims until a superseding save or a consumed fence clears it.
  virtual tl::expected<void, SsoStoreError> writeAtomic0600(std::span<const std::uint8_t> bytes,
                                                            const std::filesystem::path& path) = 0;
  // A file that does not exist is success.
  virtual tl::expected<void, SsoStoreError> remove(const std::filesystem::path& path) = 0;
};

// The real files: reads refuse links and special files; writes create the temporary file 0600
// from the start, so the credential is never readable by others, not even briefly.
class RealSsoStoreIO final : public SsoStoreIO {
 public:
  tl::expected<std::optional<std::vector<std::uint8_t>>, SsoStoreError> read(
      const std::filesystem::path& path, std::size_t maxBytes) override;
  tl::expected<void, SsoStoreError> writeAtomic0600(std::span<const std::uint8_t> bytes,
                                                    const std::filesystem::path& path) override;
  tl::expected<void, SsoStoreError> remove(const std::filesystem::path& path) override;
};

// States how the first value stands to the second; in a diagnosis the first is the envelope's and
// the second the mark's.
enum class Relation { less, equal, greater };
std::string_view relationName(Relation relation);

// Holds flags and relations but no credential bytes, digest or counter values, so a report built
// from it does not reveal them.
struct RollbackDiagnosis {
  bool revisionBehind = false;
  bool generationBehind = false;
  bool epochBehind = false;
  struct Envelope {
    SsoLifecycle lifecycle = SsoLifecycle::available;
    Relation generationRelation = Relation::equal;
    Relation epochRelation = Relation::equal;
    bool digestMatchesCurrentRecord = false;
    friend bool operator==(const Envelope&, const Envelope&) = default;
  };
  // Empty when no credential is stored.
  std::optional<Envelope> envelope;
  bool markPresent = false;
  friend bool operator==(const RollbackDiagnosis&, const RollbackDiagnosis&) = default;
};

// What the restore coordinator uses of the store.
class SsoRestoreStoring {
 public:
  struct Snapshot {
    std::uint64_t credentialGeneration = 0;
    SsoLifecycle lifecycle = SsoLifecycle::available;
    friend bool operator==(const Snapshot&, const Snapshot&) = default;
  };
  virtual ~SsoRestoreStoring() = default;
  // None when no credential is stored.
  virtual tl::expected<std::optional<Snapshot>, SsoStoreError> snapshot() = 0;
  // A successful claim leaves the envelope in flight, and it stays so until `replaceAfterPrepare`
  // or `transitionInFlight` ends it. A caller that does neither blocks later claims.
  virtual tl::expected<std::vector<std::uint8_t>, SsoStoreError> claimAvailable(
      const SsoGenerations& expected, const AcceptedFenceHighWater& fence) = 0;
  virtual tl::expected<void, SsoStoreError> replaceAfterPrepare(
      std::span<const std::uint8_t> bytes, const SsoGenerations& generations) = 0;
  virtual tl::expected<void, SsoStoreError> transitionInFlight(std::uint64_t generation,
                                                               SsoLifecycle target) = 0;
};

// Holds only paths and the file operations, so several objects over one directory behave alike and
// meet at the lock file.
class SsoResumeCredentialStore final : public SsoRestoreStoring {
 public:
  SsoResumeCredentialStore(const std::filesystem::path& baseDirectory,
                           std::shared_ptr<SsoStoreIO> io);

  tl::expected<std::optional<Snapshot>, SsoStoreError> snapshot() override;
  // Not part of `SsoRestoreStoring`, so code that knows only that interface can rotate a
  // credential but not store a first one. The same goes for consuming a fence.
  tl::expected<void, SsoStoreError> saveOwnerBound(std::span<const std::uint8_t> bytes,
                                                   const SsoGenerations& generations,
                                                   const std::optional<AcceptedFenceHighWater>& fence,
                                                   bool supersedeStale);
  tl::expected<std::vector<std::uint8_t>, SsoStoreError> claimAvailable(
      const SsoGenerations& expected, const AcceptedFenceHighWater& fence) override;
  tl::expected<void, SsoStoreError> replaceAfterPrepare(std::span<const std::uint8_t> bytes,
                                                        const SsoGenerations& generations) override;
  tl::expected<void, SsoStoreError> transitionInFlight(std::uint64_t generation,
                                                       SsoLifecycle target) override;
  tl::expected<void, SsoStoreError> consumeFenceDeletingCredential(
      const AcceptedFenceHighWater& fence);
  tl::expected<RollbackDiagnosis, SsoStoreError> rollbackDiagnosis(
      const AcceptedFenceHighWater& fence, const Digest& currentInstallationDigest);

  const std::filesystem::path& envelopeURL() const { return envelopeURL_; }
  const std::filesystem::path& highWaterURL() const { return highWaterURL_; }
  const std::filesystem::path& lockURL() const { return lockURL_; }

 private:
  // These four expect the lock to be held already. Public operations each take it themselves, so
  // one should not call another; put shared steps here instead.
  tl::expected<std::optional<SsoResumeEnvelope>, SsoStoreError> readEnvelope();
  tl::expected<std::optional<AcceptedFenceHighWater>, SsoStoreError> readMark();
  tl::expected<void, SsoStoreError> checkFence(const AcceptedFenceHighWater& fence);
  tl::expected<void, SsoStoreError> writeEnvelope(const SsoResumeEnvelope& envelope);

  std::filesystem::path envelopeURL_;
  std::filesystem::path highWaterURL_;
  std::filesystem::path lockURL_;
  std::shared_ptr<SsoStoreIO> io_;
};

}  // namespace orvane::provider
