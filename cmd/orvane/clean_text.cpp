// Text that came from elsewhere (a provider's reply, a file, an argument) is cleaned before a
// terminal sees it. Kept apart from the rest of the command line so the provider process tests,
// which build the provider commands alone, link it too.
#include <algorithm>
#include <string>
#include <string_view>

#include "cmd/orvane/cli.h"
#include "lib/utf8/utf8.h"

namespace orvane::cmd {

std::string clean(std::string_view text, std::size_t max) {
  std::string out;
  out.reserve(std::min(text.size(), max));
  std::size_t i = 0;
  while (i < text.size() && out.size() < max) {
    // A byte of no character (a lone 0x9B is an 8-bit terminal's escape) and a character that
    // steers the terminal, reorders or breaks the line, or is shown as nothing, are shown as one
    // '?' each.
    const auto length = utf8::valid_sequence_length(text.substr(i));
    if (length == 0) {
      out += '?';
      ++i;
    } else if (utf8::disturbs_display(utf8::code_point(text.substr(i, length)))) {
      out += '?';
      i += length;
    } else if (out.size() + length > max) {
      // The cut never splits a character.
      break;
    } else {
      out.append(text.substr(i, length));
      i += length;
    }
  }
  return out;
}

}  // namespace orvane::cmd
