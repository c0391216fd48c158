// Unicode rules that some records of the channel ask for.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace orvane::contract {

// Number of user-perceived characters (extended grapheme clusters) of UTF-8 text; none when the
// count exceeds `limit`, so that a long text costs no more than `limit` clusters.
std::optional<std::size_t> graphemeCount(std::string_view utf8, std::size_t limit);

// Equality of texts as Unicode strings: canonically equivalent texts are equal.
bool unicodeEqual(std::string_view a, std::string_view b);
bool unicodeEqualOptional(const std::optional<std::string>& a, const std::optional<std::string>& b);

}  // namespace orvane::contract
