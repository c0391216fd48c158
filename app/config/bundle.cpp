#include "app/config/bundle.h"

#include <fstream>
#include <sstream>

namespace orvane::app {

Bundle Bundle::main() { return Bundle(ORVANE_BUNDLE_INFO_PATH); }

std::optional<nlohmann::json> Bundle::infoDictionary() const {
  constexpr std::uintmax_t kMaxBytes = 1 << 20;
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
