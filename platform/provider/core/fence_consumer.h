// Carries out a sign-out the fence reports before the start is answered: raises the resume
// store's high-water mark, deletes the credential and leaves "sso-resume.ack" for the desktop
// application.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <variant>
#include <vector>

#include <tl/expected.hpp>

#include "contract/fence_record.h"
#include "platform/provider/core/errors.h"
#include "platform/provider/core/sso_store.h"

namespace orvane::provider {

struct FileSystemError {
  std::string description;  // fixed text, never a path
  friend bool operator==(const FileSystemError&, const FileSystemError&) = default;
};

using FenceConsumeError = std::variant<FileSystemError, SsoStoreError>;
std::string describe(const FenceConsumeError& error);

class ProviderFenceConsumer {
 public:
  // The provider's container directory, created when missing.
  using ContainerDirectory = std::function<tl::expected<std::filesystem::path, FileSystemError>()>;

  static tl::expected<void, FenceConsumeError> consumeSignedOutFence(
      const contract::FenceRecord& record, const ContainerDirectory& containerDirectory);
  // `<state root>/orvane-desktop` of this host.
  static tl::expected<std::filesystem::path, FileSystemError> containerDirectory();
  // The same folder's path, not made when missing.
  static std::filesystem::path containerPath();

  static std::array<std::uint8_t, 44> ackBytes(const contract::FenceRecord& record);
  static tl::expected<void, FileSystemError> writeAck(const contract::FenceRecord& record,
                                                      const std::filesystem::path& directory);
  static std::string diagnosisLine(const RollbackDiagnosis& diagnosis);
};

Digest sha256(std::span<const std::uint8_t> bytes);

}  // namespace orvane::provider
