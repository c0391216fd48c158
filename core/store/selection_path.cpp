/*
 * Builds the names of selection records from a base, an authority and an account id, and takes
 * such names apart again. Raw text enters a name only as hex or as a SHA-256 digest, so it cannot
 * bring in a dot or a slash. The builders and the splitter share the same markers and tenant
 * helpers, so a change to either changes which names already on disk are recognised.
 */
#include "core/store/selection_path.h"

#include "core/store/digest.h"

namespace orvane::store::selection_path {
namespace {

constexpr std::string_view kEndpoint = ".endpoint.";
constexpr std::string_view kEndpointFixed = ".endpoint-sha256.";
constexpr std::string_view kTenant = ".tenant.";
constexpr std::string_view kTenantFixed = ".tenant-sha256.";

// True for empty text as well, so callers add their own length test.
bool is_lower_hex(std::string_view text) {
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

std::string tenant_part(std::string_view account_id) {
  return account_id.empty() ? std::string() : std::string(kTenant) + hex_encode(account_id);
}

std::string fixed_tenant_part(std::string_view account_id) {
  return account_id.empty() ? std::string()
                            : std::string(kTenantFixed) + digest::sha256_hex(account_id);
}

bool starts_with(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

}  // namespace

std::string hex_encode(std::string_view text) {
  return digest::hex({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
}

std::filesystem::path selection_state_path(const std::filesystem::path& base,
                                           std::string_view account_id) {
  return std::filesystem::path(base.native() + tenant_part(account_id) + std::string(kRecordTail));
}

std::string endpoint_scoped_base(std::string_view base_text, std::string_view authority) {
  return std::string(base_text) + std::string(kEndpoint) + hex_encode(authority);
}

bool is_archive_tail(std::string_view tail) {
  return tail.size() == kArchiveTailLength && starts_with(tail, kArchiveMarker) &&
         is_lower_hex(tail.substr(kArchiveMarker.size()));
}

bool is_endpoint_hex(std::string_view text) {
  return !text.empty() && text.size() % 2 == 0 && text.size() <= 1024 && is_lower_hex(text);
}

// The tails take 31 + 33 = 64 bytes, leaving 191 for the plain stem. With a 7-byte base name and
// no account, an 87-byte authority gives 7 + 10 + 174 = 191 and fits, while 88 bytes switches to
// digests. Both parts switch together, even if just one is long.
std::string scoped_stem(std::string_view base_name, std::string_view authority,
                        std::string_view account_id) {
  std::string plain = endpoint_scoped_base(base_name, authority) + tenant_part(account_id);
  if (plain.size() + kMigrationTail.size() + kLongestTemporarySuffix <= kMaxFileName) return plain;
  return std::string(base_name) + std::string(kEndpointFixed) + digest::sha256_hex(authority) +
         fixed_tenant_part(account_id);
}

// The returned views point into `name`, which must outlive them.
std::optional<ScopedName> split_scoped_name(std::string_view name, std::string_view base_name,
                                            std::string_view account_id,
                                            std::string_view required_tail) {
  if (!starts_with(name, base_name)) return std::nullopt;
  std::string_view rest = name.substr(base_name.size());
  const bool fixed = starts_with(rest, kEndpointFixed);
  if (!fixed && !starts_with(rest, kEndpoint)) return std::nullopt;
  rest.remove_prefix(fixed ? kEndpointFixed.size() : kEndpoint.size());
  const std::string tenant = fixed ? fixed_tenant_part(account_id) : tenant_part(account_id);

  std::string_view endpoint;
  std::string_view tail;
  if (!required_tail.empty()) {
    const std::string suffix = tenant + std::string(required_tail);
    if (rest.size() < suffix.size() || rest.substr(rest.size() - suffix.size()) != suffix) {
      return std::nullopt;
    }
    endpoint = rest.substr(0, rest.size() - suffix.size());
    tail = rest.substr(rest.size() - required_tail.size());
  } else {
    // With neither a tenant part nor a required tail, nothing marks where the endpoint ends.
    if (tenant.empty()) return std::nullopt;
    // Hex holds no dot, so in a well-formed name the first match ends the endpoint. The match may
    // stop inside a longer account's hex: for account "a", ".tenant.6162" leaves a tail starting
    // "62", which is why the caller must check the tail.
    const auto at = rest.find(tenant);
    if (at == std::string_view::npos) return std::nullopt;
    endpoint = rest.substr(0, at);
    tail = rest.substr(at + tenant.size());
  }
  // This also rejects another account's name when the account is empty, since its ".tenant." text
  // lands in the endpoint and is not hex.
  if (!is_endpoint_hex(endpoint) || (fixed && endpoint.size() != 64)) return std::nullopt;
  return ScopedName{fixed, endpoint, tail};
}

}  // namespace orvane::store::selection_path
