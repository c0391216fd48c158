/*
 * Counts and compares UTF-8 text by Unicode rules through ICU. Counting steps a character break
 * iterator over the caller's bytes; comparison decomposes both texts to NFD and matches the
 * results. The functions keep no state between calls, and an ICU failure comes back as none or as
 * unequal.
 */
#include "contract/unicode.h"

#include <memory>
#include <string>

#include <unicode/brkiter.h>
#include <unicode/normalizer2.h>
#include <unicode/unistr.h>
#include <unicode/utext.h>

namespace orvane::contract {

std::optional<std::size_t> graphemeCount(std::string_view utf8, std::size_t limit) {
  UErrorCode status = U_ZERO_ERROR;
  UText* text = utext_openUTF8(nullptr, utf8.data(), static_cast<int64_t>(utf8.size()), &status);
  if (U_FAILURE(status)) return std::nullopt;
  std::unique_ptr<icu::BreakIterator> it(
      icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
  if (U_FAILURE(status) || !it) {
    utext_close(text);
    return std::nullopt;
  }
  it->setText(text, status);
  std::size_t count = 0;
  bool within = true;
  if (U_SUCCESS(status)) {
    it->first();
    while (it->next() != icu::BreakIterator::DONE) {
      // With a limit of 2, the third cluster makes the count 3 and ends the walk; exactly two
      // clusters return 2, and empty text returns 0.
      if (++count > limit) {
        within = false;
        break;
      }
    }
  } else {
    within = false;
  }
  // The iterator reads through the UText, so it is destroyed before that is closed.
  it.reset();
  utext_close(text);
  if (!within) return std::nullopt;
  return count;
}

bool unicodeEqual(std::string_view a, std::string_view b) {
  // Identical bytes need no ICU call, so they match even when one would fail.
  if (a == b) return true;
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfd = icu::Normalizer2::getNFDInstance(status);
  if (U_FAILURE(status)) return false;
  auto normalize = [&](std::string_view text) {
    icu::UnicodeString source = icu::UnicodeString::fromUTF8(
        icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    return nfd->normalize(source, status);
  };
  icu::UnicodeString left = normalize(a);
  icu::UnicodeString right = normalize(b);
  return U_SUCCESS(status) && left == right;
}

bool unicodeEqualOptional(const std::optional<std::string>& a,
                          const std::optional<std::string>& b) {
  if (a.has_value() != b.has_value()) return false;
  return !a || unicodeEqual(*a, *b);
}

}  // namespace orvane::contract
