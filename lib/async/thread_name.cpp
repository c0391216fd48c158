/*
 * Gives a thread two names: the full one, kept in a thread-local, and an OS name of at most 15
 * bytes. The short form is built in stages, each tried only when the one before is too long: the
 * name unchanged, all middle words shortened, only the last middle word, and finally a hard cut. A
 * trailing number is set aside first so that the stages shorten the words around it.
 */
#include "lib/async/thread_name.h"

#include <pthread.h>

#include <algorithm>
#include <array>
#include <utility>
#include <vector>

namespace async {

namespace {

// In bytes, without the terminating null.
constexpr std::size_t kOsLimit = 15;

thread_local std::string current_name;

constexpr std::array<std::pair<std::string_view, std::string_view>, 18> kShortWords{{
    {"listener", "lsn"},
    {"connection", "conn"},
    {"callbacks", "cb"},
    {"callback", "cb"},
    {"platform", "plat"},
    {"dataplane", "dp"},
    {"reader", "rd"},
    {"writer", "wr"},
    {"startup", "st"},
    {"reaper", "rp"},
    {"worker", "wk"},
    {"relay", "rly"},
    {"manager", "mgr"},
    {"scheduler", "sch"},
    {"session", "ses"},
    {"blocking", "blk"},
    {"gathering", "gth"},
    {"signal", "sig"},
}};

bool is_number(std::string_view word) {
  return !word.empty() &&
         std::all_of(word.begin(), word.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The table matches whole words only: "reader" gives "rd", but "readers" falls through to the
// consonant rule and gives "rdr".
std::string shorten(std::string_view word) {
  for (const auto& [full, brief] : kShortWords) {
    if (word == full) return std::string(brief);
  }
  if (word.size() <= 3) return std::string(word);
  // First letter and the next consonants: "interface" -> "int".
  std::string out(1, word[0]);
  for (char c : word.substr(1)) {
    if (out.size() == 3) break;
    if (std::string_view("aeiou").find(c) == std::string_view::npos) out += c;
  }
  return out;
}

std::string join(const std::vector<std::string>& words) {
  std::string out;
  for (const auto& word : words) {
    // Skipping empty words lets callers pass an absent number without getting a stray dash.
    if (word.empty()) continue;
    if (!out.empty()) out += '-';
    out += word;
  }
  return out;
}

// Cuts at a byte limit without splitting a UTF-8 sequence.
std::string cut(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return std::string(text);
  // Steps back while the first dropped byte is a continuation byte. With limit 15 and a two-byte
  // character at bytes 14 and 15, the cut moves to 14.
  std::size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return std::string(text.substr(0, end));
}

}  // namespace

std::string os_thread_name(std::string_view full) {
  if (full.size() <= kOsLimit) return std::string(full);
  std::vector<std::string_view> words;
  for (std::size_t start = 0;;) {
    const auto dash = full.find('-', start);
    // For the last word `dash` is npos, and substr clamps the huge count to the end.
    words.push_back(full.substr(start, dash - start));
    if (dash == std::string_view::npos) break;
    start = dash + 1;
  }
  std::string number;
  // A name that is a single number stays the first word, so `words` is never left empty.
  if (words.size() > 1 && is_number(words.back())) {
    number = std::string(words.back());
    words.pop_back();
  }
  const std::string first = std::string(words.front());
  std::vector<std::string> middle;
  for (std::size_t i = 1; i < words.size(); ++i) middle.push_back(shorten(words[i]));

  std::vector<std::string> all{first};
  all.insert(all.end(), middle.begin(), middle.end());
  all.push_back(number);
  // "orvane-connection-listener-3" becomes "orvane-conn-lsn-3", 17 bytes, so the next stage drops
  // "conn" and gets 12.
  if (auto name = join(all); name.size() <= kOsLimit) return name;
  if (!middle.empty()) {
    if (auto name = join({first, middle.back(), number}); name.size() <= kOsLimit) return name;
  }
  // Nothing shorter fits: keep the number whole, cut the rest.
  if (number.size() + 1 >= kOsLimit) return cut(number, kOsLimit);
  // Leaves room for the dash and the number: with "12" the rest gets 12 bytes.
  const auto head = number.empty() ? kOsLimit : kOsLimit - number.size() - 1;
  // The last element is the number slot, present even when empty.
  auto rest = join(std::vector<std::string>(all.begin(), all.end() - 1));
  auto kept = cut(rest, head);
  while (!kept.empty() && kept.back() == '-') kept.pop_back();
  return join({kept, number});
}

void set_thread_name(std::string_view full) {
  current_name = std::string(full);
  const auto os = os_thread_name(full);
  pthread_setname_np(pthread_self(), os.c_str());
}

const std::string& thread_name() {
  return current_name;
}

}  // namespace async
