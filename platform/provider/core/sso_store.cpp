/*
 * Keeps the resume credential and the fence mark as two strict binary records, and moves the
 * credential through its lifecycle. Each store operation takes the exclusive lock, reads the
 * current files, checks them, and, if it changes anything, writes a whole record back. A claim
 * turns an available credential into an in-flight one; after that it is either replaced under the
 * next generation or moved to a state the caller picks. Saves given a fence, claims and fence
 * consumption refuse a fence that is behind the mark. The private read, check and write helpers
 * take no lock and rely on the operation that calls them.
 */
#include "platform/provider/core/sso_store.h"

#include <algorithm>
#include <cerrno>

#include "contract/fence_record.h"
#include "lib/files/files.h"
#include "lib/log/log.h"

namespace orvane::provider {

namespace {

using K = SsoStoreError::Kind;

// An `unexpected` converts to any `expected` with this error type, so one helper serves functions
// with different results.
tl::unexpected<SsoStoreError> fail(K kind) { return tl::unexpected(SsoStoreError{kind}); }

// Writes the lowest byte first: 0x0102 with n = 4 gives 02 01 00 00. Higher bytes that do not fit
// in n are dropped without notice, and n must not exceed 8, since a shift by 64 is undefined.
void putLe(std::vector<std::uint8_t>& out, std::uint64_t v, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// A cursor over borrowed bytes, which must outlive it and the spans it hands out. `at` never
// passes the end, and a failed `take` leaves it where it was.
struct Reader {
  std::span<const std::uint8_t> bytes;
  std::size_t at = 0;
  std::optional<std::span<const std::uint8_t>> take(std::size_t n) {
    // Comparing with what is left, instead of computing `at + n`, cannot overflow however large n
    // is.
    if (bytes.size() - at < n) return std::nullopt;
    auto out = bytes.subspan(at, n);
    at += n;
    return out;
  }
  // Undoes `putLe` by going from the last byte to the first: for 02 01, v is 0x01 and then 0x0102.
  // The loop tests before it decrements, so the unsigned index stops cleanly after 0.
  std::optional<std::uint64_t> le(std::size_t n) {
    auto b = take(n);
    if (!b) return std::nullopt;
    std::uint64_t v = 0;
    for (std::size_t i = n; i-- > 0;) v = (v << 8) | (*b)[i];
    return v;
  }
  // Needs at least four characters behind `m`. The four bytes are consumed even when they differ,
  // so a caller cannot try a second tag on the same reader.
  bool magic(const char* m) {
    auto b = take(4);
    return b && std::equal(b->begin(), b->end(), reinterpret_cast<const std::uint8_t*>(m));
  }
};

// 69 + 65536 + 1 = 65606, one more than the longest valid envelope, so a credential of the maximum
// size still fits under the cap.
constexpr std::size_t kEnvelopeReadCap = kEnvelopeHeaderBytes + kMaxCredentialBytes + 1;
constexpr std::size_t kHighWaterReadCap = kHighWaterBytes + 1;

Relation compare(std::uint64_t a, std::uint64_t b) {
  return a < b ? Relation::less : (a == b ? Relation::equal : Relation::greater);
}

// Held for one operation; released on every path.
struct StoreLock {
  // Exclusive even for operations that only read, so they see no change halfway between the mark
  // and the envelope. The lock moves into the caller's local variable and lasts as long as that
  // does.
  static tl::expected<files::FileLock, SsoStoreError> take(const std::filesystem::path& path) {
    auto lock = files::FileLock::acquire(path, files::FileLock::Mode::Exclusive);
    if (!lock) return fail(K::lockUnavailable);
    return std::move(*lock);
  }
};

}  // namespace

AcceptedFenceHighWater AcceptedFenceHighWater::from(const contract::FenceRecord& record) {
  return {record.installationRevision, record.authLogoutGeneration, record.activeAuthEpoch};
}

// There is no default case, so a compiler can warn when a new enumerator is forgotten. The last
// return is reached for a value outside the enum.
std::string_view lifecycleName(SsoLifecycle lifecycle) {
  switch (lifecycle) {
    case SsoLifecycle::available:
      return "available";
    case SsoLifecycle::inFlight:
      return "inFlight";
    case SsoLifecycle::quarantined:
      return "quarantined";
  }
  return "available";
}

std::string_view relationName(Relation relation) {
  switch (relation) {
    case Relation::less:
      return "less";
    case Relation::equal:
      return "equal";
    case Relation::greater:
      return "greater";
  }
  return "equal";
}

// The order of the fields is the file format and has to match `decode` step for step. A 3-byte
// credential gives 72 bytes, the fixed part plus 3.
std::vector<std::uint8_t> SsoResumeEnvelope::encode() const {
  std::vector<std::uint8_t> out;
  out.reserve(kEnvelopeHeaderBytes + credentialBytes.size());
  out.insert(out.end(), {'O', 'V', 'E', '1'});
  // `decode` refuses anything but 1 in both of these fields, so changing either here makes new
  // files unreadable to it.
  putLe(out, 1, 2);
  putLe(out, 1, 2);
  out.insert(out.end(), installationDigest.begin(), installationDigest.end());
  putLe(out, credentialGeneration, 8);
  putLe(out, authLogoutGeneration, 8);
  putLe(out, activeAuthEpoch, 8);
  out.push_back(static_cast<std::uint8_t>(lifecycle));
  // The size is not checked here. Saving and replacing refuse an oversized credential beforehand,
  // and the other writers pass on an envelope that `decode` has already bounded.
  putLe(out, credentialBytes.size(), 4);
  out.insert(out.end(), credentialBytes.begin(), credentialBytes.end());
  return out;
}

// All or nothing: each field is checked as it is read, and the envelope is returned only when the
// input ends exactly where the credential does.
tl::expected<SsoResumeEnvelope, SsoStoreError> SsoResumeEnvelope::decode(
    std::span<const std::uint8_t> bytes) {
  Reader r{bytes};
  SsoResumeEnvelope e;
  if (!r.magic("OVE1")) return fail(K::corruptRecord);
  auto v1 = r.le(2);
  if (!v1 || *v1 != 1) return fail(K::corruptRecord);
  auto v2 = r.le(2);
  if (!v2 || *v2 != 1) return fail(K::corruptRecord);
  auto digest = r.take(32);
  if (!digest) return fail(K::corruptRecord);
  std::copy(digest->begin(), digest->end(), e.installationDigest.begin());
  auto generation = r.le(8);
  // Each read runs only if the one before succeeded, so a present `epoch` proves all three and the
  // single test below is enough.
  auto logout = generation ? r.le(8) : std::nullopt;
  auto epoch = logout ? r.le(8) : std::nullopt;
  if (!epoch) return fail(K::corruptRecord);
  e.credentialGeneration = *generation;
  e.authLogoutGeneration = *logout;
  e.activeAuthEpoch = *epoch;
  auto lifecycle = r.take(1);
  // The bounds are the first and last values of `SsoLifecycle`. A new state needs a wider bound
  // here, or its own records will be refused as corrupt.
  if (!lifecycle || (*lifecycle)[0] < 1 || (*lifecycle)[0] > 3) return fail(K::corruptRecord);
  e.lifecycle = static_cast<SsoLifecycle>((*lifecycle)[0]);
  auto length = r.le(4);
  if (!length) return fail(K::corruptRecord);
  // Tested before the bytes are taken, so the two faults stay distinct: a stated length of 65537
  // is `oversize`, while 100 with only 90 bytes left is `corruptRecord`.
  if (*length > kMaxCredentialBytes) return fail(K::oversize);
  auto credential = r.take(*length);
  if (!credential) return fail(K::corruptRecord);
  // Leftover bytes are refused, so a 100-byte credential is valid only in a record of exactly 169
  // bytes.
  if (r.at != bytes.size()) return fail(K::corruptRecord);
  e.credentialBytes.assign(credential->begin(), credential->end());
  return e;
}

std::vector<std::uint8_t> encodeHighWater(const AcceptedFenceHighWater& mark) {
  std::vector<std::uint8_t> out{'O', 'V', 'H', '1'};
  putLe(out, 1, 2);
  putLe(out, mark.installationRevision, 8);
  putLe(out, mark.authLogoutGeneration, 8);
  putLe(out, mark.activeAuthEpoch, 8);
  return out;
}

// The mark has no length field. Its size is enforced by reading the fixed fields and then
// requiring the end of the input, so 29 or 31 bytes are both refused.
tl::expected<AcceptedFenceHighWater, SsoStoreError> decodeHighWater(
    std::span<const std::uint8_t> bytes) {
  Reader r{bytes};
  if (!r.magic("OVH1")) return fail(K::corruptRecord);
  auto version = r.le(2);
  if (!version || *version != 1) return fail(K::corruptRecord);
  auto revision = r.le(8);
  auto logout = revision ? r.le(8) : std::nullopt;
  auto epoch = logout ? r.le(8) : std::nullopt;
  if (!epoch || r.at != bytes.size()) return fail(K::corruptRecord);
  return AcceptedFenceHighWater{*revision, *logout, *epoch};
}

tl::expected<std::optional<std::vector<std::uint8_t>>, SsoStoreError> RealSsoStoreIO::read(
    const std::filesystem::path& path, std::size_t maxBytes) {
  auto text = files::read_capped(path, maxBytes);
  if (!text) {
    // Only a missing file counts as no record. Treating other errors the same way would be
    // dangerous for the mark, because `checkFence` accepts any fence when there is none.
    if (text.error().kind == files::Error::Kind::NotFound) {
      return std::optional<std::vector<std::uint8_t>>();
    }
    // One byte over the largest valid record: the decoder refuses what is left.
    if (text.error().kind == files::Error::Kind::TooLarge) return fail(K::corruptRecord);
    return fail(K::ioFailure);
  }
  return std::optional<std::vector<std::uint8_t>>(std::in_place, text->begin(), text->end());
}

tl::expected<void, SsoStoreError> RealSsoStoreIO::writeAtomic0600(
    std::span<const std::uint8_t> bytes, const std::filesystem::path& path) {
  if (!files::write_atomic(path, bytes, 0600)) return fail(K::ioFailure);
  return {};
}

tl::expected<void, SsoStoreError> RealSsoStoreIO::remove(const std::filesystem::path& path) {
  std::error_code ec;
  // This overload reports failure through `ec` instead of throwing. The returned bool is not used,
  // as it is also false when the file was already gone.
  std::filesystem::remove(path, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) return fail(K::ioFailure);
  return {};
}

// Only builds the paths and touches no file. The lock has a file of its own because an atomic
// write replaces the envelope, and a lock on the replaced file would not hold back those who open
// the new one.
SsoResumeCredentialStore::SsoResumeCredentialStore(const std::filesystem::path& baseDirectory,
                                                   std::shared_ptr<SsoStoreIO> io)
    : envelopeURL_(baseDirectory / "sso-resume.envelope"),
      highWaterURL_(baseDirectory / "sso-resume.highwater"),
      lockURL_(baseDirectory / "sso-resume.lock"),
      io_(std::move(io)) {}

// The two layers mean different things: an error says the envelope could not be read or decoded,
// an empty optional says there is none. `readMark` follows the same scheme.
tl::expected<std::optional<SsoResumeEnvelope>, SsoStoreError> SsoResumeCredentialStore::readEnvelope() {
  auto bytes = io_->read(envelopeURL_, kEnvelopeReadCap);
  if (!bytes) return tl::unexpected(bytes.error());
  if (!*bytes) return std::optional<SsoResumeEnvelope>();
  auto envelope = SsoResumeEnvelope::decode(**bytes);
  if (!envelope) return tl::unexpected(envelope.error());
  return std::optional<SsoResumeEnvelope>(std::move(*envelope));
}

tl::expected<std::optional<AcceptedFenceHighWater>, SsoStoreError> SsoResumeCredentialStore::readMark() {
  auto bytes = io_->read(highWaterURL_, kHighWaterReadCap);
  if (!bytes) return tl::unexpected(bytes.error());
  if (!*bytes) return std::optional<AcceptedFenceHighWater>();
  auto mark = decodeHighWater(**bytes);
  if (!mark) return tl::unexpected(mark.error());
  return std::optional<AcceptedFenceHighWater>(*mark);
}

// Compares the three counters one by one, not as a tuple. With a mark of 3, 5, 9 a fence of 4, 5,
// 8 is refused because 8 < 9, although its revision is higher. Equal counters pass, and the mark
// itself is not raised here.
tl::expected<void, SsoStoreError> SsoResumeCredentialStore::checkFence(
    const AcceptedFenceHighWater& fence) {
  auto mark = readMark();
  if (!mark) return tl::unexpected(mark.error());
  // Until a first fence has been consumed there is no mark, and any fence passes.
  if (!*mark) return {};
  const auto& m = **mark;
  if (fence.installationRevision < m.installationRevision ||
      fence.authLogoutGeneration < m.authLogoutGeneration ||
      fence.activeAuthEpoch < m.activeAuthEpoch) {
    return fail(K::highWaterRollback);
  }
  return {};
}

// Replaces the whole file. Operations that read the envelope first keep the lock from that read to
// this write, so no other change can slip in between and be lost.
tl::expected<void, SsoStoreError> SsoResumeCredentialStore::writeEnvelope(
    const SsoResumeEnvelope& envelope) {
  auto bytes = envelope.encode();
  auto written = io_->writeAtomic0600(bytes, envelopeURL_);
  std::fill(bytes.begin(), bytes.end(), 0);
  return written;
}

// Hands out the generation and lifecycle but not the credential. The lock is released on return,
// so the answer may soon be out of date; `claimAvailable` checks both again under its own lock.
auto SsoResumeCredentialStore::snapshot() -> tl::expected<std::optional<Snapshot>, SsoStoreError> {
  auto lock = StoreLock::take(lockURL_);
  if (!lock) return tl::unexpected(lock.error());
  auto envelope = readEnvelope();
  if (!envelope) return tl::unexpected(envelope.error());
  if (!*envelope) return std::optional<Snapshot>();
  return std::optional<Snapshot>(Snapshot{(*envelope)->credentialGeneration, (*envelope)->lifecycle});
}

tl::expected<void, SsoStoreError> SsoResumeCredentialStore::saveOwnerBound(
    std::span<const std::uint8_t> bytes, const SsoGenerations& generations,
    const std::optional<AcceptedFenceHighWater>& fence, bool supersedeStale) {
  if (bytes.size() > kMaxCredentialBytes) return fail(K::oversize);
  // The digest is a vector here but a 32-byte array in the envelope, so a longer one would be
  // copied past the array's end.
  if (generations.installationDigest.size() != 32) return fail(K::generationMismatch);
  auto lock = StoreLock::take(lockURL_);
  if (!lock) return tl::unexpected(lock.error());
  if (fence) {
    if (auto checked = checkFence(*fence); !checked) return checked;
  }
  // Without `supersedeStale`, an in-flight or quarantined credential is kept and an unreadable
  // envelope stops the save. With it, the old file is not even read, so a corrupt one can be
  // replaced too.
  if (!supersedeStale) {
    auto existing = readEnvelope();
    if (!existing) return tl::unexpected(existing.error());
    if (*existing && (*existing)->lifecycle != SsoLifecycle::available) {
      return fail(K::lifecycleMismatch);
    }
  }
  SsoResumeEnvelope envelope;
  std::copy(generations.installationDigest.begin(), generations.installationDigest.end(),
            envelope.installationDigest.begin());
  envelope.credentialGeneration = generations.credentialGeneration;
  envelope.authLogoutGeneration = generations.authLogoutGeneration;
  envelope.activeAuthEpoch = generations.activeAuthEpoch;
  envelope.lifecycle = SsoLifecycle::available;
  envelope.credentialBytes.assign(bytes.begin(), bytes.end());
  return writeEnvelope(envelope);
}

// Hands the credential to one claimant: the first finds it available and marks it in flight, and
// the next one gets `lifecycleMismatch`.
tl::expected<std::vector<std::uint8_t>, SsoStoreError> SsoResumeCredentialStore::claimAvailable(
    const SsoGenerations& expected, const AcceptedFenceHighWater& fence) {
  auto lock = StoreLock::take(lockURL_);
  if (!lock) return tl::unexpected(lock.error());
  if (auto checked = checkFence(fence); !checked) return tl::unexpected(checked.error());
  auto read = readEnvelope();
  if (!read) return tl::unexpected(read.error());
  if (!*read) return fail(K::absent);
  auto& envelope = **read;
  if (envelope.lifecycle != SsoLifecycle::available) return fail(K::lifecycleMismatch);
  // The length test has to come first, because `std::equal` reads 32 bytes from `expected`. The
  // counters must match exactly; a higher one is refused just like a lower one.
  if (expected.installationDigest.size() != 32 ||
      !std::equal(envelope.installationDigest.begin(), envelope.installationDigest.end(),
                  expected.installationDigest.begin()) ||
      envelope.credentialGeneration != expected.credentialGeneration ||
      envelope.authLogoutGeneration != expected.authLogoutGeneration ||
      envelope.activeAuthEpoch != expected.activeAuthEpoch) {
    return fail(K::generationMismatch);
  }
  envelope.lifecycle = SsoLifecycle::inFlight;
  // The new state reaches the disk before the bytes leave this function. If the write fails, no
  // credential is handed out; if the process dies afterwards, the envelope stays in flight and
  // cannot be claimed a second time.
  if (auto written = writeEnvelope(envelope); !written) return tl::unexpected(written.error());
  return std::move(envelope.credentialBytes);
}

// Ends a claim by storing the new credential as available. The new generation must be exactly one
// above the stored one: after 7 only 8 is accepted, so neither a repeated nor a skipped step gets
// through.
tl::expected<void, SsoStoreError> SsoResumeCredentialStore::replaceAfterPrepare(
    std::span<const std::uint8_t> bytes, const SsoGenerations& generations) {
  if (bytes.size() > kMaxCredentialBytes) return fail(K::oversize);
  if (generations.installationDigest.size() != 32) return fail(K::generationMismatch);
  auto lock = StoreLock::take(lockURL_);
  if (!lock) return tl::unexpected(lock.error());
  auto read = readEnvelope();
  if (!read) return tl::unexpected(read.error());
  if (!*read) return fail(K::absent);
  const auto& stored = **read;
  if (stored.lifecycle != SsoLifecycle::inFlight) return fail(K::lifecycleMismatch);
  // A stored generation at the maximum has no successor: refused, nothing written.
  if (stored.credentialGeneration == UINT64_MAX ||
      generations.credentialGeneration != stored.credentialGeneration + 1) {
    return fail(K::generationMismatch);
  }
  // Built from scratch, so the claimed credential does not carry over into the new record.
  SsoResumeEnvelope envelope;
  std::copy(generations.installationDigest.begin(), generations.installationDigest.end(),
            envelope.installationDigest.begin());
  envelope.credentialGeneration = generations.credentialGeneration;
  envelope.authLogoutGeneration = generations.authLogoutGeneration;
  envelope.activeAuthEpoch = generations.activeAuthEpoch;
  envelope.lifecycle = SsoLifecycle::available;
  envelope.credentialBytes.assign(bytes.begin(), bytes.end());
  return writeEnvelope(envelope);
}

// Ends a claim without a new credential: the stored bytes and generation stay and only the
// lifecycle changes. `available` allows another claim, while `quarantined` blocks claims and any
// save that does not supersede.
tl::expected<void, SsoStoreError> SsoResumeCredentialStore::transitionInFlight(
    std::uint64_t generation, SsoLifecycle target) {
  auto lock = StoreLock::take(lockURL_);
  if (!lock) return tl::unexpected(lock.error());
  auto read = readEnvelope();
  if (!read) return tl::unexpected(read.error());
  if (!*read) return fail(K::absent);
  auto& envelope = **read;
  if (envelope.lifecycle != SsoLifecycle::inFlight) return fail(K::lifecycleMismatch);
  // Keeps a late caller away from a newer credential. If 7 has been replaced by 8 and 8 is now in
  // flight, a call for 7 passes the lifecycle test but stops here.
  if (envelope.credentialGeneration != generation) return fail(K::generationMismatch);
  envelope.lifecycle = target;
  return writeEnvelope(envelope);
}

tl::expected<void, SsoStoreError> SsoResumeCredentialStore::consumeFenceDeletingCredential(
    const AcceptedFenceHighWater& fence) {
  auto lock = StoreLock::take(lockURL_);
  if (!lock) return tl::unexpected(lock.error());
  auto mark = readMark();
  if (!mark) return tl::unexpected(mark.error());
  // A missing mark counts as all zeros, so the maxima below come out as the fence itself.
  AcceptedFenceHighWater current = mark->value_or(AcceptedFenceHighWater{});
  if (*mark) {
    if (auto checked = checkFence(fence); !checked) return checked;
  }
  AcceptedFenceHighWater raised{std::max(current.installationRevision, fence.installationRevision),
                                std::max(current.authLogoutGeneration, fence.authLogoutGeneration),
                                std::max(current.activeAuthEpoch, fence.activeAuthEpoch)};
  auto bytes = encodeHighWater(raised);
  // The mark goes first. If this write fails the envelope is left alone, and if the process stops
  // before the removal the raised mark is already on disk.
  if (auto written = io_->writeAtomic0600(bytes, highWaterURL_); !written) return written;
  // A failed removal is logged and the call still succeeds, since the fence has been recorded.
  // Calling again with the same fence passes the check, because equal counters are allowed, and
  // tries the removal once more.
  if (!io_->remove(envelopeURL_)) {
    logging::logger("SsoStore")->error("credential delete failed; high-water still fences it");
  }
  return {};
}

// Reports how the fence, the mark and the envelope stand to each other and changes nothing. Where
// `checkFence` gives one error, this shows which counter is behind.
tl::expected<RollbackDiagnosis, SsoStoreError> SsoResumeCredentialStore::rollbackDiagnosis(
    const AcceptedFenceHighWater& fence, const Digest& currentInstallationDigest) {
  auto lock = StoreLock::take(lockURL_);
  if (!lock) return tl::unexpected(lock.error());
  auto mark = readMark();
  if (!mark) return tl::unexpected(mark.error());
  auto envelope = readEnvelope();
  if (!envelope) return tl::unexpected(envelope.error());
  RollbackDiagnosis d;
  d.markPresent = mark->has_value();
  // With no mark the three flags stay false, but the envelope is still compared with zeros: a
  // stored epoch of 4 then reads as `greater`. Look at `markPresent` before trusting the
  // relations.
  AcceptedFenceHighWater m = mark->value_or(AcceptedFenceHighWater{});
  if (d.markPresent) {
    d.revisionBehind = fence.installationRevision < m.installationRevision;
    d.generationBehind = fence.authLogoutGeneration < m.authLogoutGeneration;
    d.epochBehind = fence.activeAuthEpoch < m.activeAuthEpoch;
  }
  if (*envelope) {
    const auto& e = **envelope;
    // The relations set the envelope against the mark, not against the fence. The credential
    // generation is left out because the mark has no such counter.
    d.envelope = RollbackDiagnosis::Envelope{
        e.lifecycle, compare(e.authLogoutGeneration, m.authLogoutGeneration),
        compare(e.activeAuthEpoch, m.activeAuthEpoch),
        e.installationDigest == currentInstallationDigest};
  }
  return d;
}

}  // namespace orvane::provider
