/*
 * Converts the memory figures between MemoryStatsDTO and a JSON object with three required
 * unsigned 64-bit members; the reader and the writer must spell each key alike, or a message
 * written here would no longer read back.
 */
#include "contract/memory_stats.h"

#include "contract/codecs.h"

namespace orvane::contract {

MemoryStatsDTO readJson(Tag<MemoryStatsDTO>, const JsonIn& json, Path& path) {
  ObjectReader object(json, path);
  MemoryStatsDTO stats;
  stats.footprintBytes = object.required<std::uint64_t>("footprintBytes");
  stats.availableBytes = object.required<std::uint64_t>("availableBytes");
  stats.residentBytes = object.required<std::uint64_t>("residentBytes");
  return stats;
}

void writeJson(JsonOut& out, const MemoryStatsDTO& stats) {
  ObjectWriter object(out);
  object.put("footprintBytes", stats.footprintBytes);
  object.put("availableBytes", stats.availableBytes);
  object.put("residentBytes", stats.residentBytes);
}

ORVANE_CONTRACT_JSON(MemoryStatsDTO)

}  // namespace orvane::contract
