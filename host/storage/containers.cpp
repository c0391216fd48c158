/*
 * Locates the provider's folder and keeps user defaults as one encoded dictionary per file. Reads
 * decode the whole file on each call and take no lock, while set and remove go through modify,
 * which locks, reads, changes and writes back the whole dictionary.
 */
#include "host/storage/containers.h"

#include "lib/files/files.h"

namespace orvane::host::storage {

namespace {
constexpr std::size_t kMaxDefaults = 4 << 20;
std::error_code code_of(const files::Error& e) {
  // An error code of 0 would read as success, so a failure without an errno is reported as EIO.
  return std::error_code(e.sys_errno ? e.sys_errno : EIO, std::generic_category());
}
}  // namespace

std::filesystem::path provider_container_path(const HostRoots& roots) {
  return roots.state / "orvane-desktop";
}

tl::expected<std::filesystem::path, std::error_code> provider_container(const HostRoots& roots) {
  auto dir = provider_container_path(roots);
  auto made = files::create_directories(dir, 0700);
  if (!made) return tl::unexpected(code_of(made.error()));
  return dir;
}

std::optional<UserDefaults> UserDefaults::standard(const HostRoots& roots, uid_t user,
                                                   std::string_view domain) {
  // The domain becomes part of a file name, so one with a "/" that could lead out of the defaults
  // folder is refused.
  if (!is_plain_group_id(domain)) return std::nullopt;
  return UserDefaults(roots.state / "users" / std::to_string(user) / "defaults" /
                      (std::string(domain) + ".json"));
}

std::optional<UserDefaults> UserDefaults::suite(const AppGroupContainers& groups,
                                                std::string_view group_id) {
  // Also checks the identifier, so it can be used as a file name below.
  auto container = groups.container_url(group_id);
  if (!container) return std::nullopt;
  return UserDefaults(*container / "Library" / "Preferences" / (std::string(group_id) + ".json"));
}

PropertyDictionary UserDefaults::dictionary() const {
  auto text = files::read_capped(file_, kMaxDefaults);
  if (!text) return {};
  auto decoded = decode_dictionary(*text);
  return decoded ? std::move(*decoded) : PropertyDictionary{};
}

std::optional<PropertyValue> UserDefaults::value(std::string_view key) const {
  auto all = dictionary();
  auto it = all.find(std::string(key));
  if (it == all.end()) return std::nullopt;
  return it->second;
}

template <typename Change>
tl::expected<void, std::error_code> UserDefaults::modify(Change change) {
  auto made = files::create_directories(file_.parent_path(), 0700);
  if (!made) return tl::unexpected(code_of(made.error()));
  auto lock_path = file_;
  // Appends to the file name itself, where "/" would add a path component: "a.json" gives
  // "a.json.lock".
  lock_path += ".lock";
  auto lock = files::FileLock::acquire(lock_path, files::FileLock::Mode::Exclusive);
  if (!lock) return tl::unexpected(code_of(lock.error()));
  // Read only once the lock is held. Otherwise two writers setting different keys could start from
  // the same dictionary, and the later write would drop the earlier key.
  auto all = dictionary();
  change(all);
  auto encoded = try_encode_dictionary(all);
  if (!encoded) return tl::unexpected(std::make_error_code(std::errc::illegal_byte_sequence));
  auto written = files::write_atomic(file_, *encoded, 0600);
  if (!written) return tl::unexpected(code_of(written.error()));
  return {};
}

tl::expected<void, std::error_code> UserDefaults::set(std::string_view key, PropertyValue value) {
  return modify([&](PropertyDictionary& all) { all[std::string(key)] = std::move(value); });
}

tl::expected<void, std::error_code> UserDefaults::remove(std::string_view key) {
  // Erasing an absent key is no error; the file is still written.
  return modify([&](PropertyDictionary& all) { all.erase(std::string(key)); });
}

}  // namespace orvane::host::storage
