/*
 * Parses by feeding the library's SAX events to a builder that can refuse a document midway, and
 * writes whole values through the library's own dump. append_string escapes one string by hand,
 * for callers that assemble JSON text themselves. A refusal, a syntax error and a library
 * exception all leave parse_strict as an empty result, with no cause given.
 */
#include "core/store/json_io.h"

#include <string>
#include <unordered_set>

#include "core/profile/state_namespace.h"
#include <vector>

namespace orvane::store::json_io {
namespace {

// Builds the document while refusing what the library's own builder would silently accept: a
// member name that repeats within one object, and nesting beyond the cap.
class StrictBuilder : public nlohmann::json_sax<Json> {
 public:
  explicit StrictBuilder(Json& root) : root_(root) {}

  bool null() override { return put(Json(nullptr)); }
  bool boolean(bool value) override { return put(Json(value)); }
  bool number_integer(number_integer_t value) override { return put(Json(value)); }
  bool number_unsigned(number_unsigned_t value) override { return put(Json(value)); }
  bool number_float(number_float_t value, const string_t&) override { return put(Json(value)); }
  bool string(string_t& value) override { return put(Json(std::move(value))); }
  bool binary(binary_t&) override { return false; }

  bool start_object(std::size_t) override { return open(Json::object()); }
  bool key(string_t& name) override {
    // The name is held until the value's own event arrives; place then uses it up.
    Frame& frame = frames_.back();
    if (!frame.names.insert(name).second) return false;
    frame.pending_key = std::move(name);
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(Json::array()); }
  bool end_array() override { return close(); }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

 private:
  // One open container. `value` points into the tree under root_ and stays valid because a parent
  // gains no element while its child is open, so its storage does not move.
  struct Frame {
    Json* value;
    std::unordered_set<std::string> names;
    std::string pending_key;
  };

  // Stores the value where the parse stands and returns its address there, which open needs for
  // the new frame.
  Json* place(Json value) {
    if (frames_.empty()) {
      root_ = std::move(value);
      return &root_;
    }
    Frame& frame = frames_.back();
    if (frame.value->is_array()) {
      frame.value->push_back(std::move(value));
      return &frame.value->back();
    }
    // Appended without the map's own lookup: names are already known to be new, and the lookup
    // would make a large object cost quadratic time.
    auto& items = static_cast<Json::object_t::Container&>(frame.value->get_ref<Json::object_t&>());
    items.emplace_back(std::move(frame.pending_key), std::move(value));
    return &items.back().second;
  }
  bool put(Json value) {
    place(std::move(value));
    return true;
  }
  bool open(Json value) {
    // Tested before the container is stored: 128 nested arrays pass, the 129th stops the parse.
    if (frames_.size() >= kMaxDepth) return false;
    Json* slot = place(std::move(value));
    frames_.push_back(Frame{slot, {}, {}});
    return true;
  }
  bool close() {
    frames_.pop_back();
    return true;
  }

  Json& root_;
  std::vector<Frame> frames_;
};

std::optional<std::string> dump(const Json& value, int indent) {
  try {
    // The strict handler throws on text that is not UTF-8 instead of replacing bytes. A negative
    // indent selects the form without white space.
    return value.dump(indent, ' ', false, Json::error_handler_t::strict);
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
}

}  // namespace

std::optional<Json> parse_strict(std::string_view text) {
  Json root;
  StrictBuilder builder(root);
  try {
    // The last two arguments make text after the value an error and leave comments unaccepted.
    if (!Json::sax_parse(text.begin(), text.end(), &builder, nlohmann::json::input_format_t::json,
                         true, false)) {
      return std::nullopt;
    }
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
  return root;
}

bool append_string(std::string& out, std::string_view text) {
  // Checked before the first push_back, so a refusal leaves `out` untouched.
  if (!profile::is_utf8(text)) return false;
  static constexpr char kDigits[] = "0123456789abcdef";
  out.push_back('"');
  for (char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          out += "\\u00";
          out.push_back(kDigits[(c >> 4) & 0x0F]);
          out.push_back(kDigits[c & 0x0F]);
        } else {
          out.push_back(c);
        }
    }
  }
  out.push_back('"');
  return true;
}

std::optional<std::string> compact(const Json& value) {
  return dump(value, -1);
}

std::optional<std::string> indented(const Json& value) {
  return dump(value, 2);
}

}  // namespace orvane::store::json_io
