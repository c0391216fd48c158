// Files as read back from disk: the configuration, the fence record, the resume envelope, the
// selection and migration records and the tenant store's names file.
#include <string>

#include "contract/fence_record.h"
#include "core/auth/resume.h"
#include "core/mgmt_client/config/opaque_config.h"
#include "core/profile/config_schema.h"
#include "core/store/json_io.h"
#include "core/store/selection_store.h"
#include "core/store/state_namespace.h"
#include "fuzz/fuzz.h"

using orvane::fuzz::Input;
namespace config = orvane::mgmt_client::config;

namespace {

// The comparison is between the first and second writing, not with the input, so text whose layout
// differs from the written one is still accepted. The document itself goes on to the profile
// loader last, because it is moved from there.
void configuration(std::string_view text) {
  auto doc = config::OpaqueConfig::from_snapshot_slice(text);
  if (!doc) return;
  // The file layout reads back to the same document and writes out the same bytes.
  auto written = doc->to_vec();
  // A document that cannot be written skips the round trip but still reaches the loader.
  if (written) {
    auto again = config::OpaqueConfig::from_snapshot_slice(*written);
    FUZZ_CHECK(again.has_value());
    auto rewritten = again->to_vec();
    FUZZ_CHECK(rewritten && *rewritten == *written);
  }
  (void)orvane::profile::load_config(std::move(*doc));
}

void fence(std::span<const std::uint8_t> bytes) {
  auto record = orvane::contract::FenceRecord::decode(bytes);
  if (!record) return;
  // Decoding is strict: a record is exactly the bytes it encodes to.
  const auto encoded = record->encode();
  // The size test comes first, since std::equal would otherwise read past the end of a shorter
  // input.
  FUZZ_CHECK(encoded.size() == bytes.size() &&
             std::equal(encoded.begin(), encoded.end(), bytes.begin()));
}

// The envelope is compared by its fields after a second reading, so the written bytes need not
// equal the input.
void resume(std::span<const std::uint8_t> bytes) {
  auto envelope = orvane::auth::read_resume_envelope(bytes);
  if (!envelope) return;
  const auto written = orvane::auth::write_resume_envelope(*envelope);
  auto again = orvane::auth::read_resume_envelope(
      std::span<const std::uint8_t>(written.data(), written.size()));
  FUZZ_CHECK(again.has_value());
  // A field added to the envelope has to be added here too, or its loss in writing would go
  // unnoticed.
  FUZZ_CHECK(again->version == envelope->version &&
             again->management_authority == envelope->management_authority &&
             again->client_id == envelope->client_id && again->audience == envelope->audience &&
             again->token_endpoint == envelope->token_endpoint &&
             again->issuer == envelope->issuer && again->owner_digest == envelope->owner_digest &&
             again->refresh_token == envelope->refresh_token);
}

void selection(std::string_view text) {
  auto s = orvane::store::selection_store::parse_selection(text);
  if (!s) return;
  auto written = orvane::store::selection_store::serialize_selection(*s);
  // A selection that parses may still be refused by the writer, which ends the check without a
  // failure.
  if (!written) return;
  auto again = orvane::store::selection_store::parse_selection(*written);
  FUZZ_CHECK(again && *again == *s);
}

void migration(std::string_view text) {
  auto r = orvane::store::state_namespace::parse_migration_record(text);
  if (!r) return;
  auto written = orvane::store::state_namespace::serialize_migration_record(*r);
  // Unlike a selection, a migration record that parses must also be writable.
  FUZZ_CHECK(written.has_value());
  auto again = orvane::store::state_namespace::parse_migration_record(*written);
  FUZZ_CHECK(again && *again == *r);
}

}  // namespace

// The selector modulo 6 picks the format, so 7 gives 1, the fence record. Changing the number or
// order of the cases changes which parser a saved input reaches. Binary formats take the bytes and
// the others the text, two views of the same memory.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Input in(data, size);
  switch (in.selector % 6) {
    case 0:
      configuration(in.text());
      break;
    case 1:
      fence(in.bytes);
      break;
    case 2:
      resume(in.bytes);
      break;
    case 3:
      selection(in.text());
      break;
    case 4:
      migration(in.text());
      break;
    default:
      (void)orvane::store::json_io::parse_strict(in.text());
      break;
  }
  return 0;
}
