/*
 * Carries out a sign-out fence against the credential store and records the result on disk.
 * consumeSignedOutFence resolves the directory, has the store consume the fence, then has writeAck
 * store the bytes built by ackBytes. Each step runs only if the one before it succeeded. A
 * high-water rollback also gets a diagnosis line in the log, but the error returned stays the
 * store's own.
 */
#include "platform/provider/core/fence_consumer.h"

#include <sodium.h>
#include <sys/stat.h>

#include "host/storage/containers.h"
#include "lib/files/files.h"
#include "lib/log/log.h"

namespace orvane::provider {

namespace {
std::shared_ptr<spdlog::logger> log() { return logging::logger("FenceConsumer"); }
const char* flag(bool b) { return b ? "true" : "false"; }
}  // namespace

std::string describe(const FenceConsumeError& error) {
  if (const auto* fs = std::get_if<FileSystemError>(&error)) return fs->description;
  return std::string(std::get<SsoStoreError>(error).text());
}

Digest sha256(std::span<const std::uint8_t> bytes) {
  // SHA-256 writes 32 bytes through out.data(), so Digest must hold at least that many.
  Digest out{};
  crypto_hash_sha256(out.data(), bytes.data(), bytes.size());
  return out;
}

tl::expected<std::filesystem::path, FileSystemError> ProviderFenceConsumer::containerDirectory() {
  auto dir = host::storage::provider_container(host::HostRoots::from_environment());
  if (!dir) return tl::unexpected(FileSystemError{"container directory unavailable: " + dir.error().message()});
  return *dir;
}

std::filesystem::path ProviderFenceConsumer::containerPath() {
  return host::storage::provider_container_path(host::HostRoots::from_environment());
}

// Layout: the 4 tag bytes, three 64-bit values at offsets 4, 12 and 20, then operationId from
// offset 28. That leaves 16 bytes, the most operationId may have.
std::array<std::uint8_t, 44> ProviderFenceConsumer::ackBytes(const contract::FenceRecord& record) {
  std::array<std::uint8_t, 44> out{'O', 'V', 'A', '1'};
  std::size_t at = 4;
  for (std::uint64_t v : {record.installationRevision, record.authLogoutGeneration, record.activeAuthEpoch}) {
    // Lowest byte first, whatever the host's byte order: 0x0102 is stored as 02 01 followed by six
    // zero bytes.
    for (int i = 0; i < 8; ++i) out[at++] = static_cast<std::uint8_t>(v >> (8 * i));
  }
  for (auto b : record.operationId) out[at++] = b;
  return out;
}

tl::expected<void, FileSystemError> ProviderFenceConsumer::writeAck(
    const contract::FenceRecord& record, const std::filesystem::path& directory) {
  auto bytes = ackBytes(record);
  auto path = directory / "sso-resume.ack";
  if (auto written = files::write_atomic(path, bytes, 0600); !written) {
    return tl::unexpected(FileSystemError{"acknowledgement write failed: " + written.error().message()});
  }
  // Sets the mode on the file now in place. A failure is reported as an error although the
  // acknowledgement has already been written.
  if (::chmod(path.c_str(), 0600) != 0) {
    return tl::unexpected(FileSystemError{"acknowledgement permissions not set"});
  }
  return {};
}

std::string ProviderFenceConsumer::diagnosisLine(const RollbackDiagnosis& d) {
  std::string line = std::string("fence consume high-water rollback: markPresent=") + flag(d.markPresent) +
                     " revisionBehind=" + flag(d.revisionBehind) +
                     " generationBehind=" + flag(d.generationBehind) +
                     " epochBehind=" + flag(d.epochBehind);
  // Without an envelope there is nothing to compare, so the line ends here and the relation fields
  // are left out.
  if (!d.envelope) return line + " envelope=absent";
  return line + " envelope=present lifecycle=" + std::string(lifecycleName(d.envelope->lifecycle)) +
         " generationRelation=" + std::string(relationName(d.envelope->generationRelation)) +
         " epochRelation=" + std::string(relationName(d.envelope->epochRelation)) +
         " digestMatchesCurrentRecord=" + flag(d.envelope->digestMatchesCurrentRecord);
}

tl::expected<void, FenceConsumeError> ProviderFenceConsumer::consumeSignedOutFence(
    const contract::FenceRecord& record, const ContainerDirectory& containerDirectory) {
  auto directory = containerDirectory();
  if (!directory) return tl::unexpected(directory.error());
  SsoResumeCredentialStore store(*directory, std::make_shared<RealSsoStoreIO>());
  auto fence = AcceptedFenceHighWater::from(record);
  auto consumed = store.consumeFenceDeletingCredential(fence);
  if (!consumed) {
    if (consumed.error().kind == SsoStoreError::Kind::highWaterRollback) {
      // The diagnosis serves the log only; whether or not it can be made, the rollback error is
      // returned below.
      auto diagnosis = store.rollbackDiagnosis(fence, sha256(record.installationId));
      if (!diagnosis) {
        log()->error("fence consume high-water rollback diagnosis unavailable");
      } else {
        log()->error("{}", diagnosisLine(*diagnosis));
      }
    }
    return tl::unexpected(consumed.error());
  }
  // Comes after the store call, so a fence the store refused is not acknowledged. If this write
  // fails, the caller gets an error even though the store has already consumed the fence.
  if (auto ack = writeAck(record, *directory); !ack) return tl::unexpected(ack.error());
  log()->info("consumed signOut fence gen={} — provider stays stopped", record.authLogoutGeneration);
  return {};
}

}  // namespace orvane::provider
