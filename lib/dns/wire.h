// Reading helpers shared by the message and record-data code; not part of the surface.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include <tl/expected.hpp>

#include "lib/dns/error.h"
#include "lib/dns/name.h"

namespace dns::wire {

inline std::uint16_t get16(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint16_t>((b[at] << 8) | b[at + 1]);
}
inline std::uint32_t get32(std::span<const std::uint8_t> b, std::size_t at) {
  return (std::uint32_t{get16(b, at)} << 16) | get16(b, at + 2);
}

// Reads a possibly compressed name at `pos` and moves `pos` past it.
tl::expected<Name, Error> read_name(std::span<const std::uint8_t> b, std::size_t& pos);
// Checks and expands the data of a record of type `rtype` at [pos, pos + len).
tl::expected<std::string, Error> read_rdata(std::span<const std::uint8_t> b, std::size_t pos,
                                            std::size_t len, std::uint16_t rtype);

}  // namespace dns::wire
