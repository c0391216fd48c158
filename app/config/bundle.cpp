#include "app/config/bundle.h"

#include <fstream>
#include <sstream>

namespace orvane::app {

extern const std::string_view kCompiledBundleInfo;

Bundle Bundle::main() {
  std::error_code ec;
  const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec) {
    auto installed =
        self.parent_path().parent_path() / "share" / "orvane" / "orvane-bundle-info.json";
    if (std::filesystem::is_regular_file(installed, ec)) return Bundle(std::move(installed));
  }
  return ofText(std::string(kCompiledBundleInfo));
}

Bundle Bundle::ofText(std::string text) {
  Bundle bundle{std::filesystem::path()};
  bundle.text_ = std::move(text);
  return bundle;
}

std::optional<nlohmann::json> Bundle::infoDictionary() const {
  constexpr std::uintmax_t kMaxBytes = 1 << 20;
  if (text_) {
    auto parsed = nlohmann::json::parse(*text_, nullptr, /*allow_exceptions=*/false);
    if (parsed.is_discarded() || !parsed.is_object()) return std::nullopt;
    return parsed;
  }
  std::error_code ec;
  if (!std::filesystem::is_regular_file(infoFile_, ec)) return std::nullopt;
  const auto size = std::filesystem::file_size(infoFile_, ec);
  if (ec || size > kMaxBytes) return std::nullopt;
  std::ifstream in(infoFile_, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  auto parsed = nlohmann::json::parse(text.str(), nullptr, /*allow_exceptions=*/false);
  if (parsed.is_discarded() || !parsed.is_object()) return std::nullopt;
  return parsed;
}

}  // namespace orvane::app
