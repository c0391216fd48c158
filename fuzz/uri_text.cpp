// Texts that name peers and servers: ICE candidate attributes from the rendezvous service, and
// the management service's TURN entries (user, password and URI).
#include <sstream>
#include <string>

#include "core/virarov/model/turn_uri/turn_uri.h"
#include "fuzz/fuzz.h"
#include "lib/ice/candidate.h"

using orvane::fuzz::Input;
namespace turn_uri = orvane::virarov;

namespace {

void candidate(std::string_view text) {
  auto parsed = ice::parse_candidate(text);
  if (!parsed) return;
  // A parsed candidate prints to a text that parses to the same candidate.
  const std::string printed = ice::print_candidate(*parsed);
  auto again = ice::parse_candidate(printed);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(ice::print_candidate(*again) == printed);
  auto expected = *parsed;
  expected.base = again->base;
  FUZZ_CHECK(*again == expected);
}

// Three lines: user, password, URI (absent without a third line).
void turn_entry(std::string_view text) {
  std::string_view parts[3];
  std::size_t n = 0;
  while (n < 2) {
    const auto nl = text.find('\n');
    if (nl == std::string_view::npos) break;
    parts[n++] = text.substr(0, nl);
    text.remove_prefix(nl + 1);
  }
  parts[n++] = text;
  orvane::virarov::model::TurnEntryView entry{
      parts[0], n > 1 ? parts[1] : std::string_view{},
      n > 2 ? std::optional<std::string_view>(parts[2]) : std::nullopt};
  (void)orvane::virarov::model::parse_turn_entry(entry);
  auto urls = orvane::virarov::model::turn_urls(
      std::span<const orvane::virarov::model::TurnEntryView>(&entry, 1));
  if (!urls) return;
  for (const auto& url : *urls) {
    // A TURN URL's log form never carries its host or credentials: changing them leaves it
    // as it was.
    std::ostringstream log, other_log;
    log << url;
    auto other = url;
    other.host = "h";
    other.username = "u";
    other.password = secret::String("p");
    other_log << other;
    FUZZ_CHECK(log.str() == other_log.str());
  }
}

void query(std::string_view text) {
  (void)orvane::virarov::model::parse_query(text);
  (void)orvane::virarov::model::query_unescape(text);
  (void)orvane::virarov::model::parse_proto(text);
  (void)orvane::virarov::model::split_host_port(text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Input in(data, size);
  switch (in.selector % 3) {
    case 0:
      candidate(in.text());
      break;
    case 1:
      turn_entry(in.text());
      break;
    default:
      query(in.text());
      break;
  }
  return 0;
}
