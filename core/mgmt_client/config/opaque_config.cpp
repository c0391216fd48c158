/*
 * Keeps one JSON object as an ordered member list and works out which of its changes belong in a
 * newer copy of the same file. Parsing fills a State; a document parsed as a snapshot also keeps a
 * second copy of the members and collects the keys passed to set. merged_over takes the set keys
 * from that record and finds removals by comparing the second copy with the current members. Its
 * result carries no record, so it stands for the complete content to write.
 */
#include "core/mgmt_client/config/opaque_config.h"

#include <ostream>
#include <set>

#include <nlohmann/json.hpp>

#include "lib/files/files.h"
#include "lib/secret/secret.h"

namespace orvane::mgmt_client::config {

namespace {

// The documents hold the device's private key and pre-shared key as plain JSON strings; their
// buffers are cleared before they are released.
void wipe_strings(Json& value) {
  // Works in place, so a string keeps its length. Arrays and objects are walked to the bottom;
  // member names and numbers are left as they are.
  if (value.is_string()) {
    auto& text = value.get_ref<Json::string_t&>();
    secret::wipe(text.data(), text.size());
  } else if (value.is_structured()) {
    for (auto& item : value) wipe_strings(item);
  }
}

}  // namespace

struct OpaqueConfig::State {
  State() = default;
  // Copies the record too, so a copied document merges just as its source would. Assignment is
  // deleted: OpaqueConfig assigns by building a new State, and the replaced one passes through the
  // destructor below.
  State(const State&) = default;
  State& operator=(const State&) = delete;
  ~State() {
    wipe_strings(values);
    if (snapshot) wipe_strings(snapshot->base);
  }

  Json values = Json::object();
  struct Snapshot {
    Json base;
    std::set<std::string, std::less<>> touched;
  };
  std::optional<Snapshot> snapshot;
};

namespace {

Json::object_t& members_of(Json& object) {
  return object.get_ref<Json::object_t&>();
}
const Json::object_t& members_of(const Json& object) {
  return object.get_ref<const Json::object_t&>();
}

// Sets in place or appends, keeping positions.
void set_member(Json& object, std::string_view key, Json value) {
  auto& members = members_of(object);
  for (auto& member : members) {
    if (member.first == key) {
      member.second = std::move(value);
      return;
    }
  }
  members.emplace_back(std::string(key), std::move(value));
}

}  // namespace

std::optional<Json> swap_remove(Json& object, std::string_view key) {
  auto& members = members_of(object);
  std::size_t index = members.size();
  for (std::size_t i = 0; i < members.size(); ++i) {
    if (members.begin()[i].first == key) {
      index = i;
      break;
    }
  }
  // An empty object also leaves here, before size() - 1 could wrap around.
  if (index == members.size()) return std::nullopt;
  Json removed = std::move(members.begin()[index].second);
  // The pairs hold const keys and cannot be assigned, so the object is rebuilt in the new order.
  Json::object_t rebuilt;
  rebuilt.reserve(members.size() - 1);
  const std::size_t last = members.size() - 1;
  for (std::size_t i = 0; i < last; ++i) {
    // Removing B from A, B, C, D gives last = 3 and index = 1: position 0 takes A, 1 takes D, 2
    // takes C. When the last member is the one removed, no i equals index and it is simply left
    // out.
    const std::size_t from = i == index ? last : i;
    auto& member = members.begin()[from];
    rebuilt.emplace_back(member.first, std::move(member.second));
  }
  members.swap(rebuilt);
  return removed;
}

OpaqueConfig::OpaqueConfig(std::unique_ptr<State> state) : state_(std::move(state)) {}
OpaqueConfig::OpaqueConfig(const OpaqueConfig& other)
    : state_(std::make_unique<State>(*other.state_)) {}
OpaqueConfig& OpaqueConfig::operator=(const OpaqueConfig& other) {
  if (this != &other) state_ = std::make_unique<State>(*other.state_);
  return *this;
}
// Defaulted here because unique_ptr needs the complete State to delete it. A moved-from document
// has no State and may only be assigned to or destroyed.
OpaqueConfig::OpaqueConfig(OpaqueConfig&&) noexcept = default;
OpaqueConfig& OpaqueConfig::operator=(OpaqueConfig&&) noexcept = default;
OpaqueConfig::~OpaqueConfig() = default;

tl::expected<OpaqueConfig, ConfigError> OpaqueConfig::parse(std::string_view bytes, bool snapshot) {
  auto parsed = parse_json(bytes);
  if (!parsed) return tl::unexpected(ConfigError::json(parsed.error().message()));
  if (!parsed->is_object()) return tl::unexpected(ConfigError::root_not_object());
  auto state = std::make_unique<State>();
  state->values = std::move(*parsed);
  if (snapshot) state->snapshot = State::Snapshot{state->values, {}};
  return OpaqueConfig(std::move(state));
}

tl::expected<OpaqueConfig, ConfigError> OpaqueConfig::from_slice(std::string_view bytes) {
  return parse(bytes, false);
}

tl::expected<OpaqueConfig, ConfigError> OpaqueConfig::from_snapshot_slice(std::string_view bytes) {
  return parse(bytes, true);
}

tl::expected<OpaqueConfig, ConfigError> OpaqueConfig::read_file(const std::filesystem::path& path) {
  auto bytes = files::read_capped(path, kMaxConfigFileBytes);
  if (!bytes) return tl::unexpected(ConfigError::io(path, bytes.error().message()));
  auto config = from_snapshot_slice(*bytes);
  // Runs after a parse failure as well. The document owns its strings and does not point into
  // these bytes.
  secret::wipe(bytes->data(), bytes->size());
  return config;
}

const Json* OpaqueConfig::get(std::string_view key) const {
  for (const auto& member : members_of(state_->values)) {
    // Points into the document; a later set or remove can move the members and leave it dangling.
    if (member.first == key) return &member.second;
  }
  return nullptr;
}

std::optional<Json> OpaqueConfig::set(std::string_view key, Json value) {
  if (state_->snapshot) state_->snapshot->touched.emplace(key);
  std::optional<Json> previous;
  if (const Json* existing = get(key)) previous = *existing;
  set_member(state_->values, key, std::move(value));
  return previous;
}

std::optional<Json> OpaqueConfig::remove(std::string_view key) {
  // Nothing is recorded: merged_over sees a removal as a key in base that is missing here. A key
  // added and removed again since the read is in neither, so the newest file keeps its own member
  // of that name.
  return swap_remove(state_->values, key);
}

tl::expected<std::string, ConfigError> OpaqueConfig::to_vec() const {
  auto bytes = write_json(state_->values);
  if (!bytes) return tl::unexpected(ConfigError::json(bytes.error().message()));
  return std::move(*bytes);
}

bool OpaqueConfig::is_snapshot() const {
  return state_->snapshot.has_value();
}
std::size_t OpaqueConfig::size() const {
  return members_of(state_->values).size();
}
const Json& OpaqueConfig::values() const {
  return state_->values;
}

OpaqueConfig OpaqueConfig::merged_over(const OpaqueConfig* newest) const {
  if (newest == nullptr || !state_->snapshot) {
    auto state = std::make_unique<State>();
    state->values = state_->values;
    return OpaqueConfig(std::move(state));
  }
  // With base {A:1, B:2}, A set to 5, B removed and a newest file {A:1, B:2, C:3}, the first loop
  // gives {A:5, B:2, C:3} and the second {A:5, C:3}; C, unknown to this writer, survives.
  auto state = std::make_unique<State>();
  state->values = newest->state_->values;
  // In this document's order, so that keys new to the file are appended in the order they were
  // set, as a write without a merge would place them.
  const auto& touched = state_->snapshot->touched;
  for (const auto& [key, value] : members_of(state_->values)) {
    if (touched.contains(key)) set_member(state->values, key, value);
  }
  for (const auto& member : members_of(state_->snapshot->base)) {
    // A key set to JSON null still has a member, so get finds it and it is not taken for removed.
    if (get(member.first) == nullptr) swap_remove(state->values, member.first);
  }
  return OpaqueConfig(std::move(state));
}

bool operator==(const OpaqueConfig& a, const OpaqueConfig& b) {
  return json_equal(a.state_->values, b.state_->values);
}

std::ostream& operator<<(std::ostream& os, const OpaqueConfig& config) {
  os << "OpaqueConfig { field_names: [";
  bool first = true;
  for (const auto& member : members_of(config.values())) {
    if (!first) os << ", ";
    first = false;
    // The writer escapes quotes and control characters in a key; a key it cannot represent prints
    // as "?".
    auto quoted = write_json(Json(member.first));
    os << (quoted ? *quoted : std::string("\"?\""));
  }
  return os << "], .. }";
}

}  // namespace orvane::mgmt_client::config
