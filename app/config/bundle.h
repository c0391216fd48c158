// The application's bundle information: a JSON object generated at build time from the identity
// settings, installed as a file with the application and compiled in as well.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace orvane::app {

class Bundle {
 public:
  explicit Bundle(std::filesystem::path infoFile) : infoFile_(std::move(infoFile)) {}

  // The application's own bundle: the information file installed relative to the running
  // program (<program's folder>/../share/orvane/orvane-bundle-info.json), or else the
  // information compiled in. Never a path of the build tree.
  static Bundle main();
  // A bundle whose information is `text` (an empty path).
  static Bundle ofText(std::string text);

  // The information dictionary, when the file exists, is at most 1 MiB and holds a JSON object.
  // As root, a file that another user owns or may write, or a link, is refused: `refusal` (when
  // given) then names the file, why, and the commands that mend it.
  std::optional<nlohmann::json> infoDictionary(std::string* refusal = nullptr) const;

  const std::filesystem::path& infoFile() const { return infoFile_; }

 private:
  std::filesystem::path infoFile_;
  std::optional<std::string> text_;
};

}  // namespace orvane::app
