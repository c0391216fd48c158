/*
 * Stores each keychain item as one file in its access group's folder, named by a hash of service
 * and account. Reads go straight to the file, while add, update and remove first take the group's
 * lock, so their check and their write belong together. Results are status codes, and an empty
 * path from item_path stands for a query with an unusable group.
 */
#include "host/storage/keychain.h"

#include <sodium.h>
#include <unistd.h>

#include <cerrno>

#include "host/storage/app_groups.h"
#include "lib/files/files.h"

namespace orvane::host::storage {

namespace {

namespace st = keychain_status;
constexpr std::string_view kMagic = "OKC1";
constexpr std::size_t kMaxItem = 1 << 20;

struct Item {
  std::string accessible;
  std::string data;
};

// Layout: the magic, one length byte, the accessibility text, then the data up to the end. "ab"
// with "xyz" takes 4 + 1 + 2 + 3 = 10 bytes. The single length byte is why accessibility may not
// exceed 255 bytes.
std::string encode_item(std::string_view accessible, std::string_view data) {
  std::string out(kMagic);
  out.push_back(static_cast<char>(accessible.size()));
  out.append(accessible);
  out.append(data);
  return out;
}

bool decode_item(const std::string& bytes, Item& item) {
  if (bytes.size() < kMagic.size() + 1 || bytes.compare(0, kMagic.size(), kMagic) != 0) {
    return false;
  }
  // Through a signed char a length of 200 would come out as -56.
  auto len = static_cast<unsigned char>(bytes[kMagic.size()]);
  auto at = kMagic.size() + 1;
  // Equality is allowed: it is an item with empty data.
  if (bytes.size() < at + len) return false;
  item.accessible = bytes.substr(at, len);
  item.data = bytes.substr(at + len);
  return true;
}

std::int32_t status_of(const files::Error& e) {
  return e.kind == files::Error::Kind::NotFound ? st::item_not_found : st::io;
}

}  // namespace

FileKeychain::FileKeychain(const HostRoots& roots, uid_t user)
    : base_(roots.state / "users" / std::to_string(user) / "keychain") {}

FileKeychain FileKeychain::for_current_user() {
  return FileKeychain(HostRoots::from_environment(), ::getuid());
}

std::filesystem::path FileKeychain::item_path(const KeychainQuery& q) const {
  if (!is_plain_group_id(q.access_group)) return {};
  std::string key = q.service;
  // The separator keeps pairs apart that would otherwise join to the same text, such as "ab" with
  // "c" and "a" with "bc".
  key.push_back('\0');
  key.append(q.account);
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(key.data()), key.size());
  // Two digits for each of the 32 digest bytes and the closing NUL: 65 characters.
  char hex[2 * crypto_hash_sha256_BYTES + 1];
  sodium_bin2hex(hex, sizeof hex, digest, sizeof digest);
  std::string name(hex);
  // The suffix lets a synchronizable item and a local one with the same service and account exist
  // side by side.
  if (q.synchronizable) name += ".sync";
  return base_ / q.access_group / name;
}

tl::expected<std::string, std::int32_t> FileKeychain::accessibility(const KeychainQuery& q) {
  auto path = item_path(q);
  if (path.empty()) return tl::unexpected(st::param);
  auto bytes = files::read_capped(path, kMaxItem);
  if (!bytes) return tl::unexpected(status_of(bytes.error()));
  Item item;
  if (!decode_item(*bytes, item)) return tl::unexpected(st::decode);
  return item.accessible;
}

tl::expected<std::string, std::int32_t> FileKeychain::copy_matching(const KeychainQuery& q) {
  auto path = item_path(q);
  if (path.empty()) return tl::unexpected(st::param);
  auto bytes = files::read_capped(path, kMaxItem);
  if (!bytes) return tl::unexpected(status_of(bytes.error()));
  Item item;
  if (!decode_item(*bytes, item)) return tl::unexpected(st::decode);
  return item.data;
}

namespace {
// Serialises writers of one access group across processes and threads.
tl::expected<files::FileLock, std::int32_t> lock_group(const std::filesystem::path& item) {
  auto dir = item.parent_path();
  if (!files::create_directories(dir, 0700)) return tl::unexpected(st::io);
  // Item names start with 64 hex digits, so none can collide with ".lock".
  auto lock = files::FileLock::acquire(dir / ".lock", files::FileLock::Mode::Exclusive);
  if (!lock) return tl::unexpected(st::io);
  return std::move(*lock);
}
}  // namespace

std::int32_t FileKeychain::add(const KeychainQuery& q, std::string_view data,
                               std::string_view accessible) {
  auto path = item_path(q);
  // The header takes at most 4 + 1 + 255 = 260 bytes, so a reserve of 300 keeps the encoded item
  // within the cap that readers apply.
  if (path.empty() || accessible.size() > 255 || data.size() > kMaxItem - 300) return st::param;
  auto lock = lock_group(path);
  if (!lock) return lock.error();
  // symlink_status does not follow links, so even a dangling link counts as an existing item.
  if (std::filesystem::exists(std::filesystem::symlink_status(path))) return st::duplicate_item;
  return files::write_atomic(path, encode_item(accessible, data), 0600) ? st::success : st::io;
}

std::int32_t FileKeychain::update(const KeychainQuery& q, std::string_view data) {
  auto path = item_path(q);
  if (path.empty() || data.size() > kMaxItem - 300) return st::param;
  auto lock = lock_group(path);
  if (!lock) return lock.error();
  // The old item is read for its accessibility, which the rewrite keeps; a missing item ends here
  // as item_not_found.
  auto bytes = files::read_capped(path, kMaxItem);
  if (!bytes) return status_of(bytes.error());
  Item item;
  if (!decode_item(*bytes, item)) return st::decode;
  return files::write_atomic(path, encode_item(item.accessible, data), 0600) ? st::success
                                                                               : st::io;
}

std::int32_t FileKeychain::remove(const KeychainQuery& q) {
  auto path = item_path(q);
  if (path.empty()) return st::param;
  auto lock = lock_group(path);
  if (!lock) return lock.error();
  if (::unlink(path.c_str()) == 0) return st::success;
  // errno is read before the lock's destructor runs and could change it.
  return errno == ENOENT ? st::item_not_found : st::io;
}

}  // namespace orvane::host::storage
