// Text that came from elsewhere (a provider's reply, a file, an argument) is cleaned before a
// terminal sees it. Kept apart from the rest of the command line so the provider process tests,
// which build the provider commands alone, link it too.
#include <algorithm>
#include <string>
#include <string_view>

#include "cmd/orvane/cli.h"

namespace orvane::cmd {

std::string clean(std::string_view text, std::size_t max) {
  std::string out;
  out.reserve(std::min(text.size(), max));
  for (std::size_t i = 0; i < text.size() && out.size() < max; ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    // Printable ASCII and the bytes of UTF-8 sequences pass; C0 controls, DEL and the C1
    // controls' UTF-8 form (0xC2 0x80-0x9F) do not.
    if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
        static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
      out += '?';
      ++i;
    } else if (c < 0x20 || c == 0x7F) {
      out += '?';
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

}  // namespace orvane::cmd
