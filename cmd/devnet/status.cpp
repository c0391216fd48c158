/*
 * Turns the JSON status files that device runners leave in a folder into a text table, and
 * separately searches folders for files that contain a configured secret. For the table, each file
 * is read and parsed, its process id and write time decide whether the recorded state still
 * counts, and peers are listed only for a running device. Strings from a file pass through one
 * filter before printing, while byte counts and handshake times have their own formatters.
 */
#include "cmd/devnet/status.h"

#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/files/files.h"

namespace orvane::devnet {
namespace {

using json = nlohmann::json;

std::string bytes_text(std::uint64_t n) {
  char buf[32];
  // Each unit takes over only at ten of it, so small counts stay exact: 10239 prints as "10239 B"
  // and 10240 as "10.0 KiB".
  if (n >= 10 * 1024 * 1024) std::snprintf(buf, sizeof buf, "%.1f MiB", n / 1048576.0);
  else if (n >= 10 * 1024) std::snprintf(buf, sizeof buf, "%.1f KiB", n / 1024.0);
  else std::snprintf(buf, sizeof buf, "%llu B", static_cast<unsigned long long>(n));
  return buf;
}

std::string age_text(std::uint64_t at_ms) {
  if (at_ms == 0) return "never";
  const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  const auto age = now > static_cast<long long>(at_ms) ? (now - static_cast<long long>(at_ms)) / 1000 : 0;
  return std::to_string(age) + " s ago";
}

// Text from a status file, cut and stripped of control characters before it reaches a terminal.
std::string clean(const json& value, std::size_t max = 48) {
  std::string s = value.is_string() ? value.get<std::string>() : value.dump();
  std::string out;
  for (char c : s.substr(0, max)) out += (c >= 0x20 && c < 0x7f) ? c : '?';
  return out.empty() ? "-" : out;
}

// Whether process `pid` exists (one of another user's counts as existing).
bool process_exists(std::int64_t pid) {
  // kill() reads 0 and negative values as process groups, and a value above 31 bits could change
  // in the cast to pid_t.
  if (pid <= 0 || pid > 0x7fffffff) return false;
  return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

}  // namespace

std::string shown_state(const std::string& state, std::int64_t written_ms, std::int64_t now_ms,
                        bool runner_alive) {
  if (state == "Stopped") return state;
  const std::int64_t age = now_ms > written_ms ? now_ms - written_ms : 0;
  // The limit itself still counts as fresh: with a live process, an age of 15000 ms returns the
  // state and 15001 ms returns "not running (status written 15 s ago)".
  if (!runner_alive || age > kStatusStaleAfterMs) {
    return "not running (status written " + std::to_string(age / 1000) + " s ago)";
  }
  return state;
}

bool print_status(const std::filesystem::path& state_dir, std::FILE* out) {
  std::vector<std::filesystem::path> files_found;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(state_dir, ec)) {
    const auto name = entry.path().filename().string();
    if (name.rfind("device-", 0) == 0 && entry.path().extension() == ".json") {
      files_found.push_back(entry.path());
    }
  }
  std::sort(files_found.begin(), files_found.end());
  if (files_found.empty()) return false;
  bool ok = true;
  for (const auto& path : files_found) {
    auto text = files::read_capped(path, 1024 * 1024);
    json doc;
    try {
      // Thrown only to share the handler below, so an unreadable file and broken JSON both get one
      // line and the loop goes on.
      if (!text) throw std::runtime_error("unreadable");
      doc = json::parse(*text);
    } catch (const std::exception&) {
      std::fprintf(out, "%s: unreadable status\n", path.filename().c_str());
      ok = false;
      continue;
    }
    const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    // Fetching as json puts off the type check: a pid that is missing or not an integer counts as
    // no live process, and such a written time becomes 0.
    const auto pid = doc.value("pid", json(0));
    const auto written = doc.value("written_ms", json(0));
    const auto state =
        shown_state(clean(doc.value("state", json("?"))),
                    written.is_number_integer() ? written.get<std::int64_t>() : 0, now,
                    pid.is_number_integer() && process_exists(pid.get<std::int64_t>()));
    // Relies on the wording shown_state builds; changing that prefix there would make dead devices
    // print their peers.
    const bool running = state.rfind("not running", 0) != 0;
    std::fprintf(out, "device %s  %s  %s\n", clean(doc.value("device", json("?"))).c_str(),
                 running ? clean(doc.value("address", json(""))).c_str() : "-", state.c_str());
    // A dead runner's peers are history, not what the device sees.
    if (!running) continue;
    std::fprintf(out, "  %-24s %-15s %-10s %-7s %-22s %-12s %-10s %-10s %s\n", "peer", "ip",
                 "status", "path", "remote", "handshake", "rx", "tx", "rtt");
    const auto peers = doc.value("peers", json::array());
    if (!peers.is_array() || peers.empty()) std::fprintf(out, "  (no peers)\n");
    for (const auto& p : peers) {
      if (!p.is_object()) continue;
      const auto rtt = p.value("rtt_ms", json(nullptr));
      // The column widths pad but do not cut, so the name is limited to 24 characters to keep a
      // long one from pushing the later columns.
      std::fprintf(out, "  %-24s %-15s %-10s %-7s %-22s %-12s %-10s %-10s %s\n",
                   clean(p.value("fqdn", json("")), 24).c_str(),
                   clean(p.value("ip", json(""))).c_str(),
                   clean(p.value("status", json(""))).c_str(),
                   clean(p.value("path", json(""))).c_str(),
                   clean(p.value("remote", json(""))).c_str(),
                   age_text(p.value("handshake_ms", std::uint64_t{0})).c_str(),
                   bytes_text(p.value("rx", std::uint64_t{0})).c_str(),
                   bytes_text(p.value("tx", std::uint64_t{0})).c_str(),
                   rtt.is_number() ? (std::to_string(rtt.get<long long>()) + " ms").c_str() : "-");
    }
  }
  return ok;
}

std::vector<std::filesystem::path> files_holding_secrets(
    const Config& config, const std::vector<std::filesystem::path>& dirs,
    const std::filesystem::path& skip) {
  std::vector<std::filesystem::path> found;
  const auto secrets = config.secrets();
  for (const auto& dir : dirs) {
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      // is_regular_file follows links, so a link to a regular file passes the first test and needs
      // the second.
      if (!it->is_regular_file(ec) || it->is_symlink(ec)) continue;
      if (!skip.empty() && std::filesystem::equivalent(it->path(), skip, ec)) continue;
      auto text = files::read_capped(it->path(), 256 * 1024 * 1024);
      if (!text) continue;
      for (const auto& s : secrets) {
        // An empty secret would be found in every text; the break lists a file once however many
        // secrets it holds.
        if (!s.empty() && text->find(s) != std::string::npos) {
          found.push_back(it->path());
          break;
        }
      }
    }
  }
  return found;
}

}  // namespace orvane::devnet
