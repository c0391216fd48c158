/*
 * Builds record text piece by piece: the constructor writes the opening, raw() appends an entry,
 * and finish() closes the brace and hands the string over. The other entry methods render their
 * value and go through raw(), which keeps the comma logic in one place. debug_quoted() escapes
 * text one code point at a time with ICU.
 */
#include "core/base/text_form.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <fmt/format.h>

namespace orvane {
namespace {

bool needs_unicode_escape(UChar32 c) {
  return !u_isprint(c) || u_hasBinaryProperty(c, UCHAR_GRAPHEME_EXTEND);
}

}  // namespace

std::string debug_quoted(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(text.size());
  std::int32_t i = 0;
  while (i < length) {
    const std::int32_t start = i;
    UChar32 c;
    // Moves i past the bytes it consumed and makes c negative for ill-formed input.
    U8_NEXT(bytes, i, length, c);
    switch (c) {
      case '\\':
        out += "\\\\";
        continue;
      case '"':
        out += "\\\"";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case 0:
        out += "\\0";
        continue;
      default:
        break;
    }
    if (c < 0) {
      // Ill-formed bytes never reach a record after lifting; show them as U+FFFD all the same.
      out += "\\u{fffd}";
    } else if (c != ' ' && needs_unicode_escape(c)) {
      out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c));
    } else {
      out.append(text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
    }
  }
  out.push_back('"');
  return out;
}

TextForm::TextForm(std::string_view type_name) : text_(type_name) {
  text_ += " { ";
}

// The rendered text goes in unchanged; a caller with free text must escape it first.
TextForm& TextForm::raw(std::string_view name, std::string_view rendered) {
  if (!first_) text_ += ", ";
  first_ = false;
  text_ += name;
  text_ += ": ";
  text_ += rendered;
  return *this;
}

TextForm& TextForm::number(std::string_view name, std::int64_t value) {
  return raw(name, std::to_string(value));
}

TextForm& TextForm::unsigned_number(std::string_view name, std::uint64_t value) {
  return raw(name, std::to_string(value));
}

std::string TextForm::finish() {
  // The opening already ends in a space, so a form without entries gives Name { }.
  text_ += first_ ? "}" : " }";
  // Moves the text out, so a form can be finished just once.
  return std::move(text_);
}

std::string render_optional(const std::optional<std::string>& rendered) {
  return rendered ? "Some(" + *rendered + ")" : "None";
}

}  // namespace orvane
