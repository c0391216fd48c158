// The C boundary's buffers as the host hands them to the core: the value codecs of the flat API.
#include <algorithm>
#include <string>
#include <vector>

#include "core/ffi/api_codec.h"
#include "core/ffi/buffer_codec.h"
#include "fuzz/fuzz.h"

using orvane::fuzz::Input;
namespace ffi = orvane::ffi;

namespace {

// A value lifted from the buffer lowers to exactly the bytes it was lifted from.
template <typename T>
void round_trip(std::span<const std::uint8_t> bytes) {
  ffi::Reader reader(bytes);
  auto value = ffi::Codec<T>::read(reader);
  if (!value) return;
  const std::size_t used = bytes.size() - reader.remaining();
  ffi::Writer writer;
  ffi::Codec<T>::write(writer, *value);
  const auto written = writer.view();
  FUZZ_CHECK(written.size() == used && std::equal(written.begin(), written.end(), bytes.begin()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Input in(data, size);
  switch (in.selector % 8) {
    case 0:
      round_trip<std::string>(in.bytes);
      break;
    case 1:
      round_trip<std::vector<std::uint8_t>>(in.bytes);
      break;
    case 2:
      round_trip<std::optional<std::string>>(in.bytes);
      break;
    case 3:
      round_trip<std::vector<std::string>>(in.bytes);
      break;
    case 4:
      round_trip<std::vector<std::optional<std::vector<std::uint8_t>>>>(in.bytes);
      break;
    case 5:
      round_trip<orvane::state_namespace::SelectionMigrationChoice>(in.bytes);
      break;
    case 6:
      round_trip<orvane::step_up::SecondFactorMethod>(in.bytes);
      break;
    default:
      round_trip<std::optional<orvane::state_namespace::StorageMigrationReason>>(in.bytes);
      break;
  }
  return 0;
}
