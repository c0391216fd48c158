// The domain-name rules shared by the control plane and the DNS interceptor: normalising names
// and patterns, "*." wildcards, and choosing the most specific matching pattern.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orvane::virarov::control::domain_match {

struct Pattern {
  bool wildcard = false;
  std::string name;  // without the "*." prefix
  friend bool operator==(const Pattern&, const Pattern&) = default;
};

// Trimmed, trailing dots removed, ASCII by lenient IDNA (lower case, punycode).
std::optional<std::string> normalize(std::string_view text);
std::optional<std::string> canonicalize_pattern(std::string_view text);
Pattern pattern_from_canonical(std::string canonical);
bool is_subdomain_of(std::string_view name, std::string_view parent);

// Score of a pattern against a normalised query: 0 for no match, the maximum for an exact match,
// the name's length for a wildcard match.
std::uint64_t match_score(const Pattern& pattern, std::string_view query);

template <typename B>
class DomainMatcher {
 public:
  DomainMatcher() = default;
  explicit DomainMatcher(std::vector<std::pair<Pattern, B>> entries)
      : entries_(std::move(entries)) {}

  const B* best_match(std::string_view query) const {
    const auto name = normalize(query);
    if (!name) return nullptr;
    const B* best = nullptr;
    std::uint64_t best_score = 0;
    for (const auto& [pattern, binding] : entries_) {
      const auto score = match_score(pattern, *name);
      if (score > best_score) {
        best_score = score;
        best = &binding;
      }
    }
    return best;
  }
  std::size_t size() const { return entries_.size(); }

 private:
  std::vector<std::pair<Pattern, B>> entries_;
};

}  // namespace orvane::virarov::control::domain_match
