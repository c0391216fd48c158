/*
 * Turns frame headers and errors into bytes and back. Headers are written and read byte by byte,
 * so the result does not depend on the machine's byte order. Errors travel as JSON objects of a
 * fixed shape, and the decoder refuses what departs from it, so a change to the members in to_json
 * needs the same change in from_json.
 */
#include "host/ipc/frame.h"

#include <nlohmann/json.hpp>

namespace orvane::host::ipc {

using Json = nlohmann::ordered_json;

void append_header(std::string& out, std::uint32_t length, std::uint8_t kind, std::uint64_t id) {
  char h[kHeaderSize];
  // The highest byte goes first: a length of 258 becomes 0, 0, 1, 2.
  for (int i = 0; i < 4; ++i) h[i] = static_cast<char>(length >> (24 - 8 * i));
  h[4] = static_cast<char>(kind);
  for (int i = 0; i < 8; ++i) h[5 + i] = static_cast<char>(id >> (56 - 8 * i));
  out.append(h, kHeaderSize);
}

Header read_header(const char* b) {
  // A plain char may be signed; without the cast a byte such as 0xff would widen to a negative
  // number and spoil the bits already gathered.
  auto u = [&](int i) { return static_cast<std::uint8_t>(b[i]); };
  Header h;
  for (int i = 0; i < 4; ++i) h.length = (h.length << 8) | u(i);
  h.kind = u(4);
  for (int i = 0; i < 8; ++i) h.id = (h.id << 8) | u(5 + i);
  return h;
}

// The size is not checked here: callers keep the payload within the channel's limits, as
// Client::call does, so that it fits the 32-bit length.
std::string encode_frame(std::uint8_t kind, std::uint64_t id, std::string_view payload) {
  std::string out;
  out.reserve(kHeaderSize + payload.size());
  append_header(out, static_cast<std::uint32_t>(payload.size()), kind, id);
  out.append(payload);
  return out;
}

bool operator==(const Error& a, const Error& b) {
  if (a.domain != b.domain || a.code != b.code || a.description != b.description ||
      a.user_info != b.user_info) {
    return false;
  }
  // Underlying errors are compared by content, not by pointer, and two absent ones are equal.
  if (!a.underlying || !b.underlying) return !a.underlying && !b.underlying;
  return *a.underlying == *b.underlying;
}

Error channel_error(Code code) {
  // Indexed by the code's own number; the empty first entry makes ConnectFailed (1) land on its
  // text. A new Code needs its text at the matching place, or the lookup reads the wrong entry or
  // past the end.
  static constexpr std::string_view texts[] = {
      "",
      "could not connect to the provider",
      "the provider channel closed",
      "the provider did not answer in time",
      "the message is too large for the provider channel",
      "the provider channel received a malformed frame",
      "the provider channel could not be set up",
      "another provider already serves this channel",
      "the provider failed while handling the request; see its log",
      "the provider channel is full",
  };
  auto index = static_cast<std::size_t>(code);
  return Error{std::string(kDomain),
               static_cast<std::int64_t>(code),
               std::string(texts[index]),
               {},
               nullptr};
}

namespace {

Json to_json(const Error& e, bool with_underlying) {
  Json info = Json::object();
  for (const auto& [k, v] : e.user_info) info[k] = v;
  Json out = {{"domain", e.domain},
              {"code", e.code},
              {"description", e.description},
              {"userInfo", std::move(info)}};
  // The member is written even when there is no cause, as null, because from_json demands it. The
  // inner call passes false, so for A caused by B caused by C, only A and B are sent.
  out["underlying"] = (with_underlying && e.underlying) ? to_json(*e.underlying, false) : Json();
  return out;
}

bool from_json(const Json& j, Error& out, bool allow_underlying) {
  // Exactly five members, together with the five lookups below, leaves no room for an unknown one.
  if (!j.is_object() || j.size() != 5) return false;
  auto domain = j.find("domain");
  auto code = j.find("code");
  auto description = j.find("description");
  auto info = j.find("userInfo");
  auto underlying = j.find("underlying");
  if (domain == j.end() || !domain->is_string() || code == j.end() || !code->is_number_integer() ||
      description == j.end() || !description->is_string() || info == j.end() ||
      !info->is_object() || underlying == j.end()) {
    return false;
  }
  // Non-negative numbers are parsed as unsigned, so 9223372036854775808 would pass the integer
  // test and turn negative when read as a signed code.
  if (code->is_number_unsigned() && code->get<std::uint64_t>() > INT64_MAX) return false;
  out.domain = domain->get<std::string>();
  out.code = code->get<std::int64_t>();
  out.description = description->get<std::string>();
  for (const auto& [k, v] : info->items()) {
    if (!v.is_string()) return false;
    out.user_info[k] = v.get<std::string>();
  }
  if (underlying->is_null()) return true;
  if (!allow_underlying) return false;
  auto inner = std::make_shared<Error>();
  if (!from_json(*underlying, *inner, false)) return false;
  out.underlying = std::move(inner);
  return true;
}

}  // namespace

std::string encode_error(const Error& error) {
  // Texts for people: a byte that is not UTF-8 (from a file name, say) must not cost the error.
  return to_json(error, true).dump(-1, ' ', false, Json::error_handler_t::replace);
}

// Both sides of the result are an Error: the value is the one the bytes describe, the unexpected
// one is Protocol, for bytes that do not hold a well-formed error.
tl::expected<Error, Error> decode_error(std::string_view bytes) {
  // Depth is bounded by the shape itself: anything nested deeper than an error, its user-info
  // and one underlying error is refused before it is walked.
  int depth = 0;
  // Returning false only drops a value and does not fail the parse, so the deepest level seen is
  // kept and tested afterwards.
  auto limit = [&depth](int d, Json::parse_event_t, Json&) {
    depth = std::max(depth, d);
    return d <= 4;
  };
  Json j = Json::parse(bytes.begin(), bytes.end(), limit, false);
  Error out;
  if (j.is_discarded() || depth > 4 || !from_json(j, out, true)) {
    return tl::unexpected(channel_error(Code::Protocol));
  }
  return out;
}

}  // namespace orvane::host::ipc
