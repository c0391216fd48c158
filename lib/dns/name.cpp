/*
 * Builds, compares and prints domain names held in uncompressed wire form: length-prefixed labels
 * closed by a zero byte. The three factories check label and total lengths before handing the
 * bytes to Name, and the other methods rely on that, walking from length byte to length byte until
 * the zero without checking bounds. Case is kept in storage and ignored only in comparisons and in
 * normalized().
 */
#include "lib/dns/name.h"

#include <cstring>

namespace dns {

namespace {

constexpr unsigned char lower(unsigned char c) { return (c >= 'A' && c <= 'Z') ? c + 32 : c; }

// Bytes written with a backslash before them in the text form.
bool needs_escape(unsigned char c) {
  switch (c) {
    case '.': case '\\': case '"': case '(': case ')': case ';': case '@': case '$':
      return true;
    default:
      return false;
  }
}

void append_label_text(std::string& out, std::string_view label, bool lower_case) {
  for (unsigned char c : label) {
    // Control bytes, space, DEL and bytes above ASCII become a backslash and three decimal digits,
    // so a space (32) is written as \032, which from_text reads back.
    if (c <= 0x20 || c >= 0x7f) {
      char buf[5] = {'\\', char('0' + c / 100), char('0' + c / 10 % 10), char('0' + c % 10), 0};
      out.append(buf, 4);
      continue;
    }
    if (needs_escape(c)) out.push_back('\\');
    out.push_back(static_cast<char>(lower_case ? lower(c) : c));
  }
}

// For the labels Example and COM, to_text() gives "Example.COM." and normalized() gives
// "example.com". The root has no labels and becomes "." or the empty string; from_text accepts
// both.
std::string text_of(const std::string& wire, bool lower_case, bool trailing_dot) {
  std::string out;
  out.reserve(wire.size() + 1);
  std::size_t i = 0;
  while (wire[i] != 0) {
    auto len = static_cast<unsigned char>(wire[i]);
    append_label_text(out, std::string_view(wire).substr(i + 1, len), lower_case);
    i += 1 + len;
    if (trailing_dot || wire[i] != 0) out.push_back('.');
  }
  if (out.empty() && trailing_dot) out.push_back('.');
  return out;
}

}  // namespace

std::string_view to_text(Error e) {
  switch (e) {
    case Error::Truncated: return "DNS message truncated";
    case Error::TrailingBytes: return "DNS message has trailing bytes";
    case Error::BadLabelType: return "DNS label type not supported";
    case Error::LabelTooLong: return "DNS label longer than 63 bytes";
    case Error::NameTooLong: return "DNS name longer than 255 bytes";
    case Error::BadPointer: return "DNS compression pointer invalid";
    case Error::BadText: return "DNS name text invalid";
    case Error::BadRdata: return "DNS record data invalid";
    case Error::MessageTooLong: return "DNS message longer than 65535 bytes";
    case Error::TooManyRecords: return "DNS section has too many entries";
    case Error::RdataTooLong: return "DNS record data longer than 65535 bytes";
  }
  return "DNS error";
}

// Folds ASCII letters only; other bytes must match exactly, whatever the locale.
bool equal_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(static_cast<unsigned char>(a[i])) != lower(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}

// Length bytes are at most 63, below 'A', so lowering the whole wire form leaves them alone.
bool operator==(const Name& a, const Name& b) { return equal_ignoring_case(a.wire_, b.wire_); }

// Builds the wire form in one pass. Each label starts with a zero byte as a placeholder, which
// close_label overwrites with the length once the label's end is found.
tl::expected<Name, Error> Name::from_text(std::string_view text) {
  if (text.empty() || text == ".") return Name();
  std::string wire;
  wire.reserve(text.size() + 2);
  std::size_t label_start = 0;
  bool open = true;
  wire.push_back(0);
  auto close_label = [&]() -> tl::expected<void, Error> {
    std::size_t len = wire.size() - label_start - 1;
    // Refuses an empty label, as in "a..b" or a leading dot.
    if (len == 0) return tl::unexpected(Error::BadText);
    if (len > kMaxLabelLength) return tl::unexpected(Error::LabelTooLong);
    wire[label_start] = static_cast<char>(len);
    return {};
  };
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '.') {
      if (auto r = close_label(); !r) return tl::unexpected(r.error());
      // After a trailing dot no label is open, so the close after the loop must be skipped or it
      // would fail on an empty one.
      if (i + 1 == text.size()) {  // the optional trailing dot
        open = false;
        break;
      }
      label_start = wire.size();
      wire.push_back(0);
      continue;
    }
    // An escaped byte goes straight into the label, so an escaped dot does not end it: a\.b is one
    // label of three bytes.
    if (c == '\\') {
      if (i + 1 >= text.size()) return tl::unexpected(Error::BadText);
      char d = text[i + 1];
      if (d >= '0' && d <= '9') {
        int v = 0;
        for (std::size_t k = 1; k <= 3; ++k) {
          if (i + k >= text.size()) return tl::unexpected(Error::BadText);
          char digit = text[i + k];
          if (digit < '0' || digit > '9') return tl::unexpected(Error::BadText);
          v = v * 10 + (digit - '0');
        }
        if (v > 255) return tl::unexpected(Error::BadText);
        wire.push_back(static_cast<char>(v));
        // Together with the loop's own increment this skips the backslash and its three digits.
        i += 3;
      } else {
        wire.push_back(d);
        i += 1;
      }
      if (wire.size() - label_start - 1 > kMaxLabelLength) return tl::unexpected(Error::LabelTooLong);
      continue;
    }
    wire.push_back(c);
    if (wire.size() - label_start - 1 > kMaxLabelLength) return tl::unexpected(Error::LabelTooLong);
  }
  if (open) {
    if (auto r = close_label(); !r) return tl::unexpected(r.error());
  }
  wire.push_back(0);
  // The total is checked last because it includes the length bytes and the final zero, and escapes
  // make the text longer than the name.
  if (wire.size() > kMaxNameLength) return tl::unexpected(Error::NameTooLong);
  return Name(std::move(wire));
}

// Labels are raw bytes, not escaped text, so a dot inside one stays part of it. An empty list
// gives the root.
tl::expected<Name, Error> Name::from_labels(const std::vector<std::string>& labels) {
  std::string wire;
  for (const auto& l : labels) {
    if (l.empty()) return tl::unexpected(Error::BadText);
    if (l.size() > kMaxLabelLength) return tl::unexpected(Error::LabelTooLong);
    wire.push_back(static_cast<char>(l.size()));
    wire += l;
    // The extra 1 counts the final zero byte, not yet written.
    if (wire.size() + 1 > kMaxNameLength) return tl::unexpected(Error::NameTooLong);
  }
  wire.push_back(0);
  return Name(std::move(wire));
}

// Accepts exactly one complete, uncompressed name. A compression pointer's first byte is 0xC0 or
// more and so is refused as BadLabelType, and a label running past the input is caught when the
// next length byte is looked for.
tl::expected<Name, Error> Name::from_wire(std::string_view wire) {
  std::size_t i = 0;
  while (true) {
    if (i >= wire.size()) return tl::unexpected(Error::Truncated);
    auto len = static_cast<unsigned char>(wire[i]);
    if (len == 0) break;
    if (len > kMaxLabelLength) return tl::unexpected(Error::BadLabelType);
    i += 1 + len;
    if (i + 1 > kMaxNameLength) return tl::unexpected(Error::NameTooLong);
  }
  // The zero byte must be the last one; bytes after it would be ignored by the label walks but
  // still count in comparisons.
  if (i + 1 != wire.size()) return tl::unexpected(Error::TrailingBytes);
  return Name(std::string(wire));
}

std::string Name::to_text() const { return text_of(wire_, false, true); }
std::string Name::normalized() const { return text_of(wire_, true, false); }

std::size_t Name::label_count() const {
  std::size_t n = 0;
  for (std::size_t i = 0; wire_[i] != 0; i += 1 + static_cast<unsigned char>(wire_[i])) ++n;
  return n;
}

// Gives raw label bytes without escapes, the form from_labels takes; the root gives an empty list.
std::vector<std::string> Name::labels() const {
  std::vector<std::string> out;
  for (std::size_t i = 0; wire_[i] != 0; i += 1 + static_cast<unsigned char>(wire_[i]))
    out.emplace_back(wire_.substr(i + 1, static_cast<unsigned char>(wire_[i])));
  return out;
}

// A name counts as a subdomain of itself, and every name as one of the root.
bool Name::is_subdomain_of(const Name& other) const {
  if (other.wire_.size() > wire_.size()) return false;
  // Only a suffix that starts on a label boundary counts.
  std::size_t i = 0;
  std::size_t offset = wire_.size() - other.wire_.size();
  while (i < offset) i += 1 + static_cast<unsigned char>(wire_[i]);
  return i == offset && equal_ignoring_case(std::string_view(wire_).substr(offset), other.wire_);
}

}  // namespace dns
