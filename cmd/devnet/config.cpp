/*
 * Turns the JSON text of a network description into a Config, or into an error message at the
 * first rule the text breaks. load_config checks the file's type, owner and mode and passes its
 * text to parse_config, which wraps JSON objects in Fields to read them and fills one Config
 * section by section. The sections build on each other: a name has to be stored before a later
 * section may refer to it. The lookups on Config therefore serve the parser while it is still
 * filling the object, as well as holders of the finished one. with_fresh_secrets runs the same
 * parser before it writes new random secrets into the JSON.
 */
#include "cmd/devnet/config.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <set>

#include <nlohmann/json.hpp>

#include "lib/files/files.h"

namespace orvane::devnet {
namespace {

using json = nlohmann::json;
using Fail = tl::unexpected<std::string>;

constexpr std::size_t kMaxDevices = 16;
// Shared cap for string lists, setup keys, policies, routes, DNS records, ports and TOTP accounts.
// The error message for ports spells the number 64 out, so the two have to change together.
constexpr std::size_t kMaxListItems = 64;

// An IPv4 network. cidr() builds it only with zero host bits and a length of 0 to 32, which keeps
// the shifts below within range.
struct Cidr {
  std::uint32_t address = 0;  // host order
  int length = 0;
  bool contains(std::uint32_t a) const {
    // Length 0 is handled apart because shifting a 32-bit value by 32 is undefined. For length 10
    // the shift is 22 and the mask is 0xFFC00000.
    const std::uint32_t mask = length == 0 ? 0 : ~std::uint32_t{0} << (32 - length);
    return (a & mask) == (address & mask);
  }
  bool contains(const Cidr& inner) const { return inner.length >= length && contains(inner.address); }
};

// Returns the address in host order, so that masks and comparisons work as plain arithmetic. An
// address that does not parse gives nullopt.
std::optional<std::uint32_t> ipv4(std::string_view text) {
  // 15 characters is the longest dotted form, 255.255.255.255.
  if (text.size() > 15) return std::nullopt;
  in_addr a{};
  // inet_pton needs a terminated string, which a string_view does not promise, hence the
  // std::string.
  if (::inet_pton(AF_INET, std::string(text).c_str(), &a) != 1) return std::nullopt;
  return ntohl(a.s_addr);
}

// Parses "a.b.c.d/len" strictly: no slash, no digits, more than two digits or a length above 32
// gives nullopt.
std::optional<Cidr> cidr(std::string_view text) {
  const auto slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  auto address = ipv4(text.substr(0, slash));
  const auto len_text = text.substr(slash + 1);
  if (!address || len_text.empty() || len_text.size() > 2 ||
      !std::all_of(len_text.begin(), len_text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  // stoi cannot throw here, since the text is known to be one or two digits. A leading zero is
  // accepted, so "08" reads as 8.
  const int length = std::stoi(std::string(len_text));
  if (length > 32) return std::nullopt;
  Cidr c{*address, length};
  // The address must be the network's own: a host part makes the intent unclear.
  const std::uint32_t host_part = length == 0 ? ~std::uint32_t{0} : ~(~std::uint32_t{0} << (32 - length));
  if (length < 32 && (*address & host_part) != 0) return std::nullopt;
  return c;
}

const Cidr kOverlayRange{0x64400000, 10};   // 100.64.0.0/10
const Cidr kUnderlayRange{0xC6120000, 15};  // 198.18.0.0/15
const Cidr kLoopback{0x7F000000, 8};

// The rule for names and ids in the configuration. Text that passes can be quoted in an error
// message as it is, which check_groups relies on.
bool is_label(std::string_view s) {
  if (s.empty() || s.size() > 32 || s.front() == '-' || s.back() == '-') return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
  });
}

// Same alphabet as is_label, but with the 63-character limit that DNS sets for one label.
bool is_dns_label(std::string_view s) {
  if (s.empty() || s.size() > 63 || s.front() == '-' || s.back() == '-') return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
  });
}

// Cuts one label off the front per round. "lab.test" checks "lab", then "test", and ends because
// no dot is left; a trailing dot or two dots in a row leave an empty label, which is refused.
bool is_domain(std::string_view s) {
  if (s.empty() || s.size() > 253) return false;
  for (;;) {
    const auto dot = s.find('.');
    // When there is no dot, substr(0, npos) takes the whole remainder, so the last label is
    // checked before the return below.
    if (!is_dns_label(s.substr(0, dot))) return false;
    if (dot == std::string_view::npos) return true;
    s.remove_prefix(dot + 1);
  }
}

// Accepts the 8-4-4-4-12 layout with lower-case hex digits only. Having one spelling per value
// lets setup keys be compared byte by byte. The version and variant digits are not looked at.
bool is_uuid(std::string_view s) {
  if (s.size() != 36) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    // Fails both when a dash is missing at one of the four positions and when one stands anywhere
    // else.
    if (dash != (s[i] == '-')) return false;
    if (!dash && !((s[i] >= '0' && s[i] <= '9') || (s[i] >= 'a' && s[i] <= 'f'))) return false;
  }
  return true;
}

// Space (0x20) is left out on purpose of the range. An empty string passes, so callers check the
// length themselves.
bool is_printable(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= 0x21 && c <= 0x7e; });
}

// Reads one object's fields, refusing unknown keys so that a misspelt setting is not ignored.
class Fields {
 public:
  // The path prefix in `where` starts each message about this object, for example
  // "configuration.devices[2]" followed by ".address: missing".
  Fields(const json& object, std::string where) : object_(object), where_(std::move(where)) {}

  // Call this before reading fields: it is the step that reports a value which is not an object at
  // all. Without it such a value would merely look like an object whose fields are missing.
  tl::expected<void, std::string> only(std::initializer_list<std::string_view> known) const {
    if (!object_.is_object()) return Fail(where_ + ": must be an object");
    for (auto it = object_.begin(); it != object_.end(); ++it) {
      if (std::find(known.begin(), known.end(), it.key()) == known.end()) {
        return Fail(where_ + ": unknown field \"" + printable_key(it.key()) + "\"");
      }
    }
    return {};
  }

  // An optional field that is absent comes back as an empty string, the same as one written as "".
  // A caller that must tell them apart asks object() whether the key exists. The limit counts
  // bytes, not characters.
  tl::expected<std::string, std::string> text(std::string_view key, bool required = true,
                                               std::size_t max = 256) const {
    const auto it = object_.find(std::string(key));
    if (it == object_.end()) {
      if (required) return Fail(path(key) + ": missing");
      return std::string();
    }
    if (!it->is_string()) return Fail(path(key) + ": must be a string");
    const auto& s = it->get_ref<const std::string&>();
    if (s.size() > max) return Fail(path(key) + ": longer than " + std::to_string(max) + " bytes");
    return s;
  }

  // An absent list and an empty one both give an empty vector; callers that need at least one item
  // test for that. Each item may have up to 256 bytes.
  tl::expected<std::vector<std::string>, std::string> texts(std::string_view key) const {
    std::vector<std::string> out;
    const auto it = object_.find(std::string(key));
    if (it == object_.end()) return out;
    if (!it->is_array()) return Fail(path(key) + ": must be a list of strings");
    if (it->size() > kMaxListItems) return Fail(path(key) + ": too many items");
    for (const auto& item : *it) {
      if (!item.is_string() || item.get_ref<const std::string&>().size() > 256) {
        return Fail(path(key) + ": must be a list of strings");
      }
      out.push_back(item.get<std::string>());
    }
    return out;
  }

  // Reports through two channels: nullptr means the key is absent, a non-empty error means it is
  // unusable. The pointer is returned even for a wrong type or an oversized list, so callers must
  // test error before they use it. error is not cleared here and has to be empty on entry.
  const json* array(std::string_view key, std::size_t max, std::string& error) const {
    const auto it = object_.find(std::string(key));
    if (it == object_.end()) return nullptr;
    if (!it->is_array()) {
      error = path(key) + ": must be a list";
    } else if (it->size() > max) {
      error = path(key) + ": more than " + std::to_string(max) + " items";
    }
    return &*it;
  }

  // Returns the raw value whatever its JSON type, so the caller must check the type. nullptr means
  // only that the key is absent; an explicit null in the JSON counts as present.
  const json* object(std::string_view key) const {
    const auto it = object_.find(std::string(key));
    return it == object_.end() ? nullptr : &*it;
  }

  std::string path(std::string_view key) const { return where_ + "." + std::string(key); }

 private:
  // An unknown key is arbitrary input that ends up in a message, so it is cut to 40 bytes, and
  // control characters, non-ASCII bytes and quotes become '?'.
  static std::string printable_key(const std::string& key) {
    std::string out;
    for (char c : key.substr(0, 40)) out += (c >= 0x20 && c <= 0x7e && c != '"') ? c : '?';
    return out;
  }
  // Only a reference: the JSON value must outlive this object.
  const json& object_;
  std::string where_;
};

// Unwraps an expected or returns its error from the enclosing function. It expands to several
// statements that declare `var` and `var_result` in the current scope, so it cannot be the
// unbraced body of an if, and one name can be used only once per scope.
#define DEVNET_TRY(var, expr)              \
  auto var##_result = (expr);              \
  if (!var##_result) return Fail(var##_result.error()); \
  auto var = std::move(*var##_result)

tl::expected<void, std::string> check_groups(const std::vector<std::string>& names,
                                             const std::set<std::string>& groups,
                                             const std::string& where) {
  for (const auto& g : names) {
    // The list items have not been checked for their characters at this point, so a name that is
    // not a valid label is shown as "?" instead of being quoted.
    if (!groups.count(g)) return Fail(where + ": no group \"" + (is_label(g) ? g : "?") + "\"");
  }
  return {};
}

// Reads a required secret. Its messages give the path and the rule but not the value. Being too
// long is caught by text(), being too short is caught here.
tl::expected<secret::String, std::string> secret_text(const Fields& f, std::string_view key,
                                                      std::size_t min, std::size_t max) {
  auto value = f.text(key, true, max);
  if (!value) return Fail(value.error());
  secret::String out(*value);
  // Overwrites the plain string that text() returned, as soon as `out` has been built from it and
  // before any of the early returns below.
  sodium_memzero(value->data(), value->size());
  if (out.size() < min) {
    return Fail(f.path(key) + ": shorter than " + std::to_string(min) + " characters");
  }
  if (!is_printable(out.reveal())) {
    return Fail(f.path(key) + ": only printable characters without spaces");
  }
  return out;
}

}  // namespace

std::string_view to_string(PathKind kind) {
  switch (kind) {
    case PathKind::direct: return "direct";
    case PathKind::turn: return "turn";
    case PathKind::relay: return "relay";
  }
  // Reached only for a value outside the enumerators; the switch has no default, so a compiler can
  // warn when a new kind is not handled.
  return "direct";
}

std::string_view to_string(DeviceRunner runner) {
  return runner == DeviceRunner::provider ? "provider" : "session";
}

std::string_view to_string(Protocol protocol) {
  switch (protocol) {
    case Protocol::any: return "any";
    case Protocol::tcp: return "tcp";
    case Protocol::udp: return "udp";
    case Protocol::icmp: return "icmp";
  }
  return "any";
}

// The pointer refers into the devices vector and becomes invalid when a device is added.
// parse_config also uses this to find duplicate names among the devices stored so far.
const Device* Config::device(std::string_view name) const {
  for (const auto& d : devices) {
    if (d.name == name) return &d;
  }
  return nullptr;
}

// The first organisation is not in other_organisations: its id is a constant and its name is the
// organisation field. Treating it here makes that id count as taken when further organisations are
// parsed.
const std::string* Config::organisation_name(std::string_view id) const {
  if (id == kFirstOrganisationId) return &organisation;
  for (const auto& o : other_organisations) {
    if (o.id == id) return &o.name;
  }
  return nullptr;
}

// Looks up by name alone, so a revoked key is found too and the caller has to look at its revoked
// flag.
const SetupKey* Config::setup_key(std::string_view name) const {
  for (const auto& k : setup_keys) {
    if (k.name == name) return &k;
  }
  return nullptr;
}

// Compares in a way that does not reveal by its timing how much of a key matched: sodium_memcmp
// takes constant time for a given length, and the loop goes on after a match. The parser refuses
// equal keys, so at most one entry of a parsed Config can match.
const SetupKey* Config::setup_key_by_content(std::string_view key) const {
  const SetupKey* found = nullptr;
  for (const auto& k : setup_keys) {
    const auto mine = k.key.reveal();
    // The sizes are compared first because sodium_memcmp reads the same number of bytes from both
    // sides.
    if (mine.size() == key.size() && sodium_memcmp(mine.data(), key.data(), key.size()) == 0) {
      found = &k;
    }
  }
  return found;
}

// Needs a Config whose overlay text cidr() accepts, as parse_config ensures; otherwise this would
// dereference an empty optional.
int Config::overlay_prefix_length() const { return cidr(overlay)->length; }

// Tells whether some accepting policy links the two devices, in either direction, so swapping a
// and b gives the same answer. Protocol and ports play no part, and a drop policy is passed over
// rather than subtracted: a pair that one policy accepts and another drops still counts as
// connected.
bool Config::connected(const Device& a, const Device& b) const {
  if (a.organisation != b.organisation) return false;
  auto in = [](const Device& d, const std::vector<std::string>& groups) {
    return std::any_of(d.groups.begin(), d.groups.end(), [&](const std::string& g) {
      return std::find(groups.begin(), groups.end(), g) != groups.end();
    });
  };
  return std::any_of(policies.begin(), policies.end(), [&](const Policy& p) {
    return !p.drop && ((in(a, p.sources) && in(b, p.destinations)) ||
                       (in(b, p.sources) && in(a, p.destinations)));
  });
}

// Gathers setup keys, the TURN password, the relay token and the TOTP secrets as ordinary strings,
// outside secret::String, so the caller is responsible for these copies. A new secret field in
// Config has to be added here as well.
std::vector<std::string> Config::secrets() const {
  std::vector<std::string> out;
  for (const auto& k : setup_keys) out.emplace_back(k.key.reveal());
  out.emplace_back(turn_password.reveal());
  out.emplace_back(relay_token.reveal());
  if (identity_provider) {
    for (const auto& [account, value] : identity_provider->totp) out.emplace_back(value.reveal());
  }
  return out;
}

// The identity provider's section, and every device's account checked against it.
// Further organisations: an id (a label other than the first's) and a name each.
static tl::expected<void, std::string> parse_other_organisations(const Fields& top, Config& c) {
  std::string error;
  const json* list = top.array("other_organisations", 8, error);
  if (!error.empty()) return Fail(error);
  for (std::size_t i = 0; list && i < list->size(); ++i) {
    Fields f((*list)[i], "configuration.other_organisations[" + std::to_string(i) + "]");
    if (auto ok = f.only({"id", "name"}); !ok) return Fail(ok.error());
    DEVNET_TRY(id, f.text("id", true, 32));
    if (!is_label(id)) return Fail(f.path("id") + ": must be 1 to 32 of a-z, 0-9, -");
    // Catches the first organisation's id as well as a repeated one, because each entry is stored
    // before the next is read.
    if (c.organisation_name(id)) return Fail(f.path("id") + ": \"" + id + "\" twice");
    DEVNET_TRY(name, f.text("name", true, 64));
    if (name.empty() || !std::all_of(name.begin(), name.end(), [](char ch) { return ch >= 0x20 && ch <= 0x7e; })) {
      return Fail(f.path("name") + ": must be 1 to 64 printable characters");
    }
    c.other_organisations.push_back({id, name});
  }
  return {};
}

// Must run after the devices are parsed, since it checks each device's user against the accounts.
// The section is optional, but without it no device may name a user. The result is built in a
// local and moved into the Config only once everything has passed.
static tl::expected<void, std::string> parse_identity_provider(const Fields& top, Config& c) {
  const json* section = top.object("identity_provider");
  if (!section) {
    for (std::size_t i = 0; i < c.devices.size(); ++i) {
      if (!c.devices[i].user.empty()) {
        return Fail("configuration.devices[" + std::to_string(i) +
                    "].user: the configuration has no identity_provider");
      }
    }
    return {};
  }
  Fields f(*section, "configuration.identity_provider");
  if (auto ok = f.only({"client_id", "flows", "redirect_port", "users", "totp"}); !ok) {
    return Fail(ok.error());
  }
  IdentityProvider idp;
  DEVNET_TRY(client_id, f.text("client_id", true, 64));
  if (client_id.empty() || !std::all_of(client_id.begin(), client_id.end(), [](char ch) {
        return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') ||
               ch == '-' || ch == '_' || ch == '.';
      })) {
    return Fail(f.path("client_id") + ": must be 1 to 64 of A-Z, a-z, 0-9, '-', '_', '.'");
  }
  idp.client_id = client_id;
  DEVNET_TRY(flows, f.texts("flows"));
  if (flows.empty()) return Fail(f.path("flows") + ": at least one of \"pkce\", \"device\"");
  for (const auto& name : flows) {
    SsoFlow flow;
    if (name == "pkce") flow = SsoFlow::pkce;
    else if (name == "device") flow = SsoFlow::device;
    else return Fail(f.path("flows") + ": each must be \"pkce\" or \"device\"");
    // offers() looks at the flows gathered so far, which makes it a test for duplicates here.
    if (idp.offers(flow)) return Fail(f.path("flows") + ": \"" + name + "\" twice");
    idp.flows.push_back(flow);
  }
  if (const auto* port = f.object("redirect_port")) {
    // Compared as long long before the cast to 16 bits: 65536 + 8080 would otherwise wrap round to
    // 8080 and pass.
    if (!port->is_number_integer() || port->get<long long>() < 1024 ||
        port->get<long long>() > 65535) {
      return Fail(f.path("redirect_port") + ": must be a port from 1024 to 65535");
    }
    idp.redirect_port = static_cast<std::uint16_t>(port->get<long long>());
  }
  DEVNET_TRY(users, f.texts("users"));
  if (users.empty()) return Fail(f.path("users") + ": at least one account is needed");
  for (const auto& u : users) {
    if (!is_label(u)) return Fail(f.path("users") + ": an account must be 1 to 32 of a-z, 0-9, -");
    // Counts over the whole list for each account, which is quadratic but bounded by the 64 items
    // that texts() allows.
    if (std::count(users.begin(), users.end(), u) > 1) {
      return Fail(f.path("users") + ": \"" + u + "\" twice");
    }
  }
  idp.users = users;
  if (const auto* totp = f.object("totp")) {
    if (!totp->is_object() || totp->size() > kMaxListItems) {
      return Fail(f.path("totp") + ": must be an object of accounts and their secrets");
    }
    for (auto it = totp->begin(); it != totp->end(); ++it) {
      // Each secret must belong to a listed account; an account without a secret is fine, and
      // totp_of then returns nullptr for it. The message leaves out the key, which is unchecked
      // text.
      if (std::find(users.begin(), users.end(), it.key()) == users.end()) {
        return Fail(f.path("totp") + ": no such account in identity_provider.users");
      }
      // Treats the totp object as a set of fields keyed by account, so that secret_text can read
      // it and its errors name the account.
      Fields secrets(*totp, f.path("totp"));
      DEVNET_TRY(value, secret_text(secrets, it.key(), 16, 64));
      const auto& v = value.reveal();
      if (!std::all_of(v.begin(), v.end(), [](char ch) {
            return (ch >= 'A' && ch <= 'Z') || (ch >= '2' && ch <= '7');
          })) {
        return Fail(secrets.path(it.key()) + ": must be base32 (A-Z, 2-7)");
      }
      idp.totp.emplace_back(it.key(), std::move(value));
    }
  }
  for (std::size_t i = 0; i < c.devices.size(); ++i) {
    const auto& user = c.devices[i].user;
    if (!user.empty() && std::find(users.begin(), users.end(), user) == users.end()) {
      return Fail("configuration.devices[" + std::to_string(i) + "].user: no such account in "
                  "identity_provider.users");
    }
  }
  c.identity_provider = std::move(idp);
  return {};
}

bool IdentityProvider::offers(SsoFlow flow) const {
  return std::find(flows.begin(), flows.end(), flow) != flows.end();
}

// The pointer refers into this object's totp list, so it is valid only while that list is
// unchanged.
const secret::String* IdentityProvider::totp_of(std::string_view account) const {
  for (const auto& [name, value] : totp) {
    if (name == account) return &value;
  }
  return nullptr;
}

// The order of the sections matters. Organisations, overlay, groups and setup keys come before
// devices, which refer to all of them; routes, DNS records and the identity provider follow
// because they check against the devices.
tl::expected<Config, std::string> parse_config(std::string_view text) {
  if (text.size() > kMaxConfigBytes) {
    return Fail("configuration: larger than " + std::to_string(kMaxConfigBytes) + " bytes");
  }
  json root;
  try {
    // Depth is bounded by the schema's shape below; the parser itself refuses nothing deep, so
    // count nesting first.
    int depth = 0;
    bool in_string = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
      const char c = text[i];
      if (in_string) {
        // Skips the escaped character, so that \" does not end the string. Brackets inside strings
        // are not counted, as they do not nest.
        if (c == '\\') ++i;
        else if (c == '"') in_string = false;
      } else if (c == '"') {
        in_string = true;
      } else if (c == '{' || c == '[') {
        // The ninth open bracket is refused. The schema itself needs four: the root object, the
        // policies list, a policy and its sources list.
        if (++depth > 8) return Fail("configuration: nested more than 8 levels");
      } else if (c == '}' || c == ']') {
        // A stray closing bracket can take the count below zero, but the parser stops with an
        // error at that same bracket, so this hides no deeper nesting behind it.
        --depth;
      }
    }
    root = json::parse(text);
  } catch (const json::parse_error& e) {
    // Only the position is reported, because the library's own message quotes the text it last
    // read, which could be part of a secret.
    return Fail("configuration: not valid JSON (at byte " + std::to_string(e.byte) + ")");
  }
  Config c;
  Fields top(root, "configuration");
  if (auto ok = top.only({"organisation", "overlay", "listen", "groups", "setup_keys", "devices",
                          "policies", "routes", "dns", "turn", "relay",
                          "device_runner", "identity_provider", "other_organisations"});
      !ok) {
    return Fail(ok.error());
  }
  DEVNET_TRY(organisation, top.text("organisation", true, 64));
  if (organisation.empty() || !std::all_of(organisation.begin(), organisation.end(), [](char ch) {
        return ch >= 0x20 && ch <= 0x7e;
      })) {
    return Fail("configuration.organisation: must be 1 to 64 printable characters");
  }
  c.organisation = organisation;
  if (auto ok = parse_other_organisations(top, c); !ok) return Fail(ok.error());

  // Asks for presence first, so that an empty string is refused below while an absent field keeps
  // the Config's default.
  if (top.object("device_runner")) {
    DEVNET_TRY(runner, top.text("device_runner", false, 16));
    if (runner == "session") c.device_runner = DeviceRunner::session;
    else if (runner == "provider") c.device_runner = DeviceRunner::provider;
    else return Fail("configuration.device_runner: must be \"session\" or \"provider\"");
  }

  DEVNET_TRY(overlay_text, top.text("overlay", true, 18));
  const auto overlay = cidr(overlay_text);
  // Being inside the /10 already implies a length of at least 10. The upper bound of 28 leaves 16
  // addresses, of which 13 can go to devices. The later host mask relies on this range for its
  // shift.
  if (!overlay || overlay->length < 10 || overlay->length > 28 || !kOverlayRange.contains(*overlay)) {
    return Fail("configuration.overlay: must be a network inside 100.64.0.0/10 with a prefix of "
                "10 to 28 bits");
  }
  c.overlay = overlay_text;

  DEVNET_TRY(listen, top.text("listen", true, 15));
  const auto listen_address = ipv4(listen);
  if (!listen_address || !(kUnderlayRange.contains(*listen_address) || kLoopback.contains(*listen_address))) {
    return Fail("configuration.listen: must be an IPv4 address in 198.18.0.0/15 or 127.0.0.0/8");
  }
  c.listen = listen;

  DEVNET_TRY(groups, top.texts("groups"));
  // Kept for the rest of the function: setup keys, devices, policies and routes may name only
  // groups in this set.
  std::set<std::string> group_set;
  for (const auto& g : groups) {
    if (!is_label(g)) return Fail("configuration.groups: a name must be 1 to 32 of a-z, 0-9, -");
    if (!group_set.insert(g).second) return Fail("configuration.groups: \"" + g + "\" twice");
  }
  c.groups = groups;

  // Shared by the list reads below. This works because each read is followed by a return if error
  // was set, so it is empty again at the next one.
  std::string error;
  const json* keys = top.array("setup_keys", kMaxListItems, error);
  if (!error.empty()) return Fail(error);
  if (!keys || keys->empty()) return Fail("configuration.setup_keys: at least one is needed");
  for (std::size_t i = 0; i < keys->size(); ++i) {
    Fields f((*keys)[i], "configuration.setup_keys[" + std::to_string(i) + "]");
    if (auto ok = f.only({"name", "key", "groups", "revoked"}); !ok) return Fail(ok.error());
    SetupKey k;
    DEVNET_TRY(name, f.text("name", true, 32));
    if (!is_label(name)) return Fail(f.path("name") + ": must be 1 to 32 of a-z, 0-9, -");
    // Finds only keys stored in earlier rounds, since the current one is added at the end of the
    // loop.
    if (c.setup_key(name)) return Fail(f.path("name") + ": \"" + name + "\" twice");
    k.name = name;
    // Equal limits mean exactly 36 characters, the length of a UUID.
    DEVNET_TRY(key, secret_text(f, "key", 36, 36));
    if (!is_uuid(key.reveal())) {
      return Fail(f.path("key") + ": must be a UUID in lower-case canonical form");
    }
    if (c.setup_key_by_content(key.reveal())) return Fail(f.path("key") + ": same as another key");
    k.key = std::move(key);
    DEVNET_TRY(key_groups, f.texts("groups"));
    if (auto ok = check_groups(key_groups, group_set, f.path("groups")); !ok) return Fail(ok.error());
    k.groups = key_groups;
    if (const auto* revoked = f.object("revoked")) {
      if (!revoked->is_boolean()) return Fail(f.path("revoked") + ": must be true or false");
      k.revoked = revoked->get<bool>();
    }
    c.setup_keys.push_back(std::move(k));
  }

  const json* devices = top.array("devices", kMaxDevices, error);
  if (!error.empty()) return Fail(error);
  if (!devices || devices->empty()) return Fail("configuration.devices: at least one is needed");
  // Holds the numeric addresses already taken by devices.
  std::set<std::uint32_t> addresses;
  for (std::size_t i = 0; i < devices->size(); ++i) {
    Fields f((*devices)[i], "configuration.devices[" + std::to_string(i) + "]");
    if (auto ok = f.only({"name", "setup_key", "address", "groups", "path", "user", "organisation"});
        !ok) {
      return Fail(ok.error());
    }
    Device d;
    DEVNET_TRY(name, f.text("name", true, 32));
    if (!is_label(name)) return Fail(f.path("name") + ": must be 1 to 32 of a-z, 0-9, -");
    if (c.device(name)) return Fail(f.path("name") + ": \"" + name + "\" twice");
    d.name = name;
    DEVNET_TRY(key_name, f.text("setup_key", true, 32));
    // A revoked key is accepted here, as only the name has to exist.
    if (!c.setup_key(key_name)) return Fail(f.path("setup_key") + ": no such setup key");
    d.setup_key = key_name;
    DEVNET_TRY(address, f.text("address", true, 15));
    const auto a = ipv4(address);
    // For a /24 overlay this is 0xFF. Offset 0 is the network, 255 the broadcast address and 254
    // the DNS service, so devices may use offsets 1 to 253.
    const std::uint32_t host_mask = ~(~std::uint32_t{0} << (32 - overlay->length));
    // The last host address is the tunnel's DNS service.
    if (!a || !overlay->contains(*a) || (*a & host_mask) == 0 || (*a & host_mask) >= host_mask - 1) {
      return Fail(f.path("address") + ": must be a host address inside the overlay, other than "
                  "its last (the tunnel's DNS service)");
    }
    if (!addresses.insert(*a).second) return Fail(f.path("address") + ": used by another device");
    d.address = address;
    DEVNET_TRY(device_groups, f.texts("groups"));
    if (auto ok = check_groups(device_groups, group_set, f.path("groups")); !ok) {
      return Fail(ok.error());
    }
    d.groups = device_groups;
    DEVNET_TRY(path, f.text("path", false, 16));
    if (path.empty() || path == "direct") d.path = PathKind::direct;
    else if (path == "turn") d.path = PathKind::turn;
    else if (path == "relay") d.path = PathKind::relay;
    else return Fail(f.path("path") + ": must be \"direct\", \"turn\" or \"relay\"");
    DEVNET_TRY(user, f.text("user", false, 32));
    // A user that is present must be a valid label, so "" is refused rather than taken as absent.
    // Whether the account exists is checked later, in parse_identity_provider.
    if (f.object("user") && !is_label(user)) {
      return Fail(f.path("user") + ": must be 1 to 32 of a-z, 0-9, -");
    }
    d.user = user;
    DEVNET_TRY(device_organisation, f.text("organisation", false, 32));
    // An absent field puts the device in the first organisation; a present one is looked up as
    // written, even when empty.
    d.organisation = f.object("organisation") ? device_organisation : std::string(kFirstOrganisationId);
    if (!c.organisation_name(d.organisation)) {
      return Fail(f.path("organisation") + ": no such organisation (\"" +
                  std::string(kFirstOrganisationId) + "\" or one of other_organisations)");
    }
    c.devices.push_back(std::move(d));
  }

  const json* policies = top.array("policies", kMaxListItems, error);
  if (!error.empty()) return Fail(error);
  // The list is optional, and the null test in the condition makes an absent one run zero rounds.
  for (std::size_t i = 0; policies && i < policies->size(); ++i) {
    Fields f((*policies)[i], "configuration.policies[" + std::to_string(i) + "]");
    if (auto ok = f.only({"name", "sources", "destinations", "protocol", "ports", "action"}); !ok) {
      return Fail(ok.error());
    }
    Policy p;
    DEVNET_TRY(name, f.text("name", true, 32));
    if (!is_label(name)) return Fail(f.path("name") + ": must be 1 to 32 of a-z, 0-9, -");
    p.name = name;
    DEVNET_TRY(sources, f.texts("sources"));
    DEVNET_TRY(destinations, f.texts("destinations"));
    // texts() gives an empty vector for an absent list too, so this covers both a missing and an
    // empty side.
    if (sources.empty() || destinations.empty()) {
      return Fail(f.path("sources") + ": a policy needs sources and destinations");
    }
    if (auto ok = check_groups(sources, group_set, f.path("sources")); !ok) return Fail(ok.error());
    if (auto ok = check_groups(destinations, group_set, f.path("destinations")); !ok) {
      return Fail(ok.error());
    }
    p.sources = sources;
    p.destinations = destinations;
    DEVNET_TRY(protocol, f.text("protocol", false, 8));
    if (protocol.empty() || protocol == "any") p.protocol = Protocol::any;
    else if (protocol == "tcp") p.protocol = Protocol::tcp;
    else if (protocol == "udp") p.protocol = Protocol::udp;
    else if (protocol == "icmp") p.protocol = Protocol::icmp;
    else return Fail(f.path("protocol") + ": must be any, tcp, udp or icmp");
    // object() serves here only to fetch the raw value. The protocol is parsed before this because
    // ports are allowed only with tcp or udp; an empty list passes with any protocol.
    if (const auto* ports = f.object("ports")) {
      if (!ports->is_array() || ports->size() > kMaxListItems) {
        return Fail(f.path("ports") + ": must be a list of at most 64 port numbers");
      }
      if (!ports->empty() && p.protocol != Protocol::tcp && p.protocol != Protocol::udp) {
        return Fail(f.path("ports") + ": ports need protocol tcp or udp");
      }
      for (const auto& port : *ports) {
        if (!port.is_number_integer() || port.get<long long>() < 1 || port.get<long long>() > 65535) {
          return Fail(f.path("ports") + ": each port must be 1 to 65535");
        }
        p.ports.push_back(static_cast<std::uint16_t>(port.get<long long>()));
      }
    }
    DEVNET_TRY(action, f.text("action", false, 8));
    // An absent action means the same as "accept": both leave p.drop at its default.
    if (action == "drop") p.drop = true;
    else if (!action.empty() && action != "accept") {
      return Fail(f.path("action") + ": must be accept or drop");
    }
    c.policies.push_back(std::move(p));
  }

  const json* routes = top.array("routes", kMaxListItems, error);
  if (!error.empty()) return Fail(error);
  for (std::size_t i = 0; routes && i < routes->size(); ++i) {
    Fields f((*routes)[i], "configuration.routes[" + std::to_string(i) + "]");
    if (auto ok = f.only({"prefix", "router", "groups"}); !ok) return Fail(ok.error());
    Route r;
    DEVNET_TRY(prefix, f.text("prefix", true, 18));
    const auto p = cidr(prefix);
    // The default route, written exactly so, makes its router an exit node; no other network
    // that wide is taken, so a typo cannot turn a route into one.
    const bool exit_node = prefix == kExitPrefix;
    // Tests p first, so the later uses of it are valid.
    if (!p || (p->length < 8 && !exit_node)) {
      return Fail(f.path("prefix") + ": must be an IPv4 network a.b.c.d/len (len 8 to 32), or " +
                  std::string(kExitPrefix) + " for an exit node");
    }
    if (!exit_node && (overlay->contains(*p) || p->contains(*overlay))) {
      return Fail(f.path("prefix") + ": overlaps the overlay");
    }
    r.prefix = prefix;
    DEVNET_TRY(router, f.text("router", true, 32));
    if (!c.device(router)) return Fail(f.path("router") + ": no such device");
    r.router = router;
    DEVNET_TRY(route_groups, f.texts("groups"));
    if (auto ok = check_groups(route_groups, group_set, f.path("groups")); !ok) {
      return Fail(ok.error());
    }
    r.groups = route_groups;
    c.routes.push_back(std::move(r));
  }

  if (const auto* dns = top.object("dns")) {
    Fields f(*dns, "configuration.dns");
    if (auto ok = f.only({"zone", "records"}); !ok) return Fail(ok.error());
    DEVNET_TRY(zone, f.text("zone", true, 253));
    if (!is_domain(zone)) return Fail(f.path("zone") + ": must be a domain name of a-z, 0-9, -");
    c.dns_zone = zone;
    const json* records = f.array("records", kMaxListItems, error);
    if (!error.empty()) return Fail(error);
    for (std::size_t i = 0; records && i < records->size(); ++i) {
      Fields rf((*records)[i], f.path("records") + "[" + std::to_string(i) + "]");
      if (auto ok = rf.only({"name", "type", "value", "ttl"}); !ok) return Fail(ok.error());
      DnsRecord r;
      DEVNET_TRY(name, rf.text("name", true, 32));
      // "@" is let through besides labels; it cannot collide with a device, whose name must be a
      // label.
      if (name != "@" && !is_label(name)) return Fail(rf.path("name") + ": must be a label or \"@\"");
      if (c.device(name)) return Fail(rf.path("name") + ": a device already has this name");
      r.name = name;
      DEVNET_TRY(type, rf.text("type", true, 4));
      // 45 characters is the longest text form of an IPv6 address, one that ends in a dotted IPv4
      // part.
      DEVNET_TRY(value, rf.text("value", true, 45));
      // Only a place for inet_pton to write to; the record keeps the text, not the binary form.
      in6_addr v6{};
      if (type == "A") {
        if (!ipv4(value)) return Fail(rf.path("value") + ": must be an IPv4 address");
      } else if (type == "AAAA") {
        if (::inet_pton(AF_INET6, value.c_str(), &v6) != 1) {
          return Fail(rf.path("value") + ": must be an IPv6 address");
        }
      } else {
        return Fail(rf.path("type") + ": must be \"A\" or \"AAAA\"");
      }
      r.type = type;
      r.value = value;
      if (const auto* ttl = rf.object("ttl")) {
        // The range is checked on the wide type before the cast, so a negative number cannot
        // become a huge TTL. 86400 seconds is one day.
        if (!ttl->is_number_integer() || ttl->get<long long>() < 0 || ttl->get<long long>() > 86400) {
          return Fail(rf.path("ttl") + ": must be 0 to 86400 seconds");
        }
        r.ttl = static_cast<std::uint32_t>(ttl->get<long long>());
      }
      c.records.push_back(std::move(r));
    }
  }

  const json* turn = top.object("turn");
  if (!turn) return Fail("configuration.turn: missing");
  {
    // The extra braces give this section its own f and its own names from DEVNET_TRY, apart from
    // those of the rest of the function.
    Fields f(*turn, "configuration.turn");
    if (auto ok = f.only({"user", "password"}); !ok) return Fail(ok.error());
    DEVNET_TRY(user, f.text("user", true, 64));
    if (user.empty() || !is_printable(user) || user.find(':') != std::string::npos) {
      return Fail(f.path("user") + ": must be 1 to 64 printable characters without ':'");
    }
    c.turn_user = user;
    DEVNET_TRY(password, secret_text(f, "password", 12, 128));
    c.turn_password = std::move(password);
  }
  // Placed after the device loop because it reads c.devices.
  if (auto ok = parse_identity_provider(top, c); !ok) return Fail(ok.error());
  const json* relay = top.object("relay");
  if (!relay) return Fail("configuration.relay: missing");
  {
    Fields f(*relay, "configuration.relay");
    if (auto ok = f.only({"token"}); !ok) return Fail(ok.error());
    DEVNET_TRY(token, secret_text(f, "token", 16, 256));
    c.relay_token = std::move(token);
  }
  return c;
}

// Returns the same configuration with each setup key, the TURN password, the relay token and each
// TOTP secret replaced. Checking the text first means the sections accessed below exist with the
// expected types, so operator[] does not create them by accident. The new values keep to the
// lengths and alphabets that parse_config demands.
tl::expected<std::string, std::string> with_fresh_secrets(std::string_view text) {
  auto checked = parse_config(text);
  if (!checked) return Fail(checked.error());
  auto random_hex = [](std::size_t bytes) {
    std::vector<unsigned char> raw(bytes);
    randombytes_buf(raw.data(), raw.size());
    // sodium_bin2hex also writes a terminating zero, so 16 bytes need 33 characters; pop_back then
    // drops the zero and leaves 32.
    std::string hex(bytes * 2 + 1, '\0');
    sodium_bin2hex(hex.data(), hex.size(), raw.data(), raw.size());
    hex.pop_back();
    return hex;
  };
  json root = json::parse(text);
  for (auto& key : root["setup_keys"]) {
    auto hex = random_hex(16);
    hex[12] = '4';  // a version-4 UUID
    // This digit carries the UUID variant, which must be 8, 9, a or b. The character code picks
    // one: 'a' is 97, 97 % 4 is 1, which gives '9'.
    hex[16] = "89ab"[static_cast<unsigned char>(hex[16]) % 4];
    key["key"] = hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" +
                 hex.substr(16, 4) + "-" + hex.substr(20, 12);
  }
  root["turn"]["password"] = random_hex(16);
  // 24 bytes give 48 hex characters, within the 16 to 256 that the token may have.
  root["relay"]["token"] = random_hex(24);
  // Uses contains() first, because operator[] on an absent key would add the section to the
  // output.
  if (root.contains("identity_provider") && root["identity_provider"].contains("totp")) {
    for (auto& value : root["identity_provider"]["totp"]) {
      std::vector<unsigned char> raw(32);
      randombytes_buf(raw.data(), raw.size());
      std::string base32;
      // 256 is a multiple of 32, so the remainder favours no letter. A byte of 200 gives 200 % 32
      // = 8, which is 'I'. Each of the 32 characters carries 5 random bits, 160 in all.
      for (unsigned char b : raw) base32 += "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567"[b % 32];
      value = base32;
    }
  }
  // The JSON type keeps object keys sorted, so the output may order fields differently from the
  // input.
  return root.dump(2) + "\n";
}

tl::expected<Config, std::string> load_config(const std::filesystem::path& path) {
  // O_NOFOLLOW makes the open fail when the last part of the path is a symbolic link.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return Fail("configuration file: cannot open it (" + std::string(strerrorname_np(errno) ? strerrorname_np(errno) : "error") + ")");
  struct stat st{};
  const bool stated = ::fstat(fd, &st) == 0;
  ::close(fd);
  if (!stated || !S_ISREG(st.st_mode)) return Fail("configuration file: not a regular file");
  if (st.st_uid != ::geteuid()) return Fail("configuration file: not owned by the user running the kit");
  // The mask covers the permission bits of group and others: 0644 leaves 044 and is refused, 0600
  // leaves 0 and passes.
  if ((st.st_mode & 077) != 0) {
    return Fail("configuration file: it holds secrets, so it must be readable by its owner only "
                "(chmod 600)");
  }
  auto text = files::read_capped(path, kMaxConfigBytes);
  if (!text) {
    // Handled apart so that an oversized file gives the same message as oversized text in
    // parse_config.
    if (text.error().kind == files::Error::Kind::TooLarge) {
      return Fail("configuration: larger than " + std::to_string(kMaxConfigBytes) + " bytes");
    }
    return Fail("configuration file: " + text.error().message());
  }
  auto config = parse_config(*text);
  // The raw text holds the secrets in plain form, so it is overwritten before the return, whether
  // or not parsing succeeded.
  sodium_memzero(text->data(), text->size());
  return config;
}

}  // namespace orvane::devnet
