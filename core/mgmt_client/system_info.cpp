/*
 * Builds the device description sent with management requests. HostSystemInfo::collect gathers the
 * uname fields, the HOSTNAME variable and the persistent host name, and describe merges them by
 * fixed precedence with fallbacks for what is absent. The persistent name is process-wide state
 * behind a lock, trimmed before it is stored. Text from the system is checked or repaired as UTF-8
 * before it enters the message.
 */
#include "core/mgmt_client/system_info.h"

#include <sys/utsname.h>

#include <cstdlib>
#include <cstring>

#include "core/mgmt_client/wire_check.h"
#include "lib/async/named_mutex.h"

namespace orvane::mgmt_client::system_info {
namespace {

struct Slot {
  async::NamedMutex lock{"persistent hostname"};
  std::optional<std::string> value;
};

Slot& hostname_slot() {
  // Allocated once and never freed, so threads or static destructors still running at process exit
  // can use the lock.
  static Slot* slot = new Slot();
  return *slot;
}

// Length of the Unicode white-space character at the front of `s` (valid UTF-8), 0 if none.
std::size_t space_at_front(std::string_view s) {
  static constexpr std::string_view kMulti[] = {"\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80",
                                                "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF",
                                                "\xE2\x81\x9F", "\xE3\x80\x80"};
  if (s.empty()) return 0;
  const unsigned char c = static_cast<unsigned char>(s[0]);
  if ((c >= 0x09 && c <= 0x0D) || c == 0x20) return 1;
  for (auto m : kMulti) {
    // substr stops at the end of s, so a sequence cut short compares unequal instead of being read
    // past its end.
    if (s.substr(0, m.size()) == m) return m.size();
  }
  // U+2000..U+200A: E2 80 80..8A
  if (s.size() >= 3 && c == 0xE2 && static_cast<unsigned char>(s[1]) == 0x80 &&
      static_cast<unsigned char>(s[2]) >= 0x80 && static_cast<unsigned char>(s[2]) <= 0x8A) {
    return 3;
  }
  return 0;
}

// Tries tails of 1, 2 and 3 bytes and accepts one only when the space fills it. For text ending in
// E2 80 80, the tails 80 and 80 80 fail and the third gives 3.
std::size_t space_at_back(std::string_view s) {
  for (std::size_t n = 1; n <= 3 && n <= s.size(); ++n) {
    auto tail = s.substr(s.size() - n);
    if (space_at_front(tail) == n) return n;
  }
  return 0;
}

// The length is bounded by 65, the size of a Linux utsname member, in case the terminator is
// missing.
std::string field(const char* text) {
  return lossy_utf8(std::string_view(text, strnlen(text, 65)));
}

}  // namespace

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  std::size_t i = 0;
  while (i < bytes.size()) {
    const auto n = proto::utf8_sequence_length(p + i, bytes.size() - i);
    if (n == 0) {
      // Each rejected byte gets its own replacement and the scan moves on by one, so the three
      // bytes 'a', FF, 'b' become five.
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(bytes.data() + i, n);
      i += n;
    }
  }
  return out;
}

std::string_view trim_unicode_space_view(std::string_view text) {
  while (auto n = space_at_front(text)) text.remove_prefix(n);
  while (auto n = space_at_back(text)) text.remove_suffix(n);
  return text;
}

void set_persistent_hostname(std::optional<std::string> name) {
  std::optional<std::string> value;
  if (name) {
    auto trimmed = trim_unicode_space(*name);
    if (!trimmed.empty()) value = std::move(trimmed);
  }
  auto& slot = hostname_slot();
  // Trimming is already done, so the lock covers only the assignment. A poisoned lock is taken
  // anyway and its mark cleared, because the value is replaced whole.
  auto guard = slot.lock.lock_ignoring_poison();
  slot.lock.clear_poison();
  slot.value = std::move(value);
}

std::optional<std::string> persistent_hostname() {
  auto& slot = hostname_slot();
  auto guard = slot.lock.lock_ignoring_poison();
  slot.lock.clear_poison();
  // The copy is made before the guard is released, so the caller holds no reference into the slot.
  return slot.value;
}

std::string agent_display_version() {
  return kAgentVersion;
}

// If uname failed, no persistent name is set and HOSTNAME is web1, the device name is web1, the
// kernel name Linux, the architecture x86_64, and the release fields stay empty.
DeviceInfo describe(const UnameFields& fields, const std::optional<std::string>& persistent,
                    const std::optional<std::string>& hostname_env) {
  DeviceInfo info;
  if (persistent) {
    info.set_device_name(*persistent);
  } else if (!fields.nodename.empty()) {
    info.set_device_name(fields.nodename);
  } else if (hostname_env) {
    info.set_device_name(*hostname_env);
  } else {
    info.set_device_name("unknown");
  }
  info.set_os_family("linux");
  info.set_kernel_name(fields.sysname.empty() ? "Linux" : fields.sysname);
  info.set_os_release_fallback(fields.release);
  info.set_architecture(fields.machine.empty() ? "x86_64" : fields.machine);
  info.set_os_name("Linux");
  info.set_agent_release(kAgentVersion);
  info.set_kernel_release(fields.release);
  info.set_os_release(fields.release);
  // Calling the mutable accessor marks the submessage as present even though nothing in it is
  // filled in.
  info.mutable_hosting();
  info.mutable_settings();
  return info;
}

DeviceInfo HostSystemInfo::collect() const {
  UnameFields fields;
  struct utsname name;
  std::memset(&name, 0, sizeof name);
  if (::uname(&name) == 0) {
    fields = {field(name.sysname), field(name.nodename), field(name.release), field(name.machine)};
  }
  std::optional<std::string> env;
  if (const char* value = std::getenv("HOSTNAME")) {
    std::string_view text(value);
    // Taken only if the repair changes nothing: an invalid HOSTNAME is ignored, whereas invalid
    // uname bytes are replaced.
    if (lossy_utf8(text) == text) env = std::string(text);
  }
  return describe(fields, persistent_hostname(), env);
}

}  // namespace orvane::mgmt_client::system_info
