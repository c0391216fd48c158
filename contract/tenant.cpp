/*
 * Converts the tenant list and its entries to JSON and back and gives both a text form without ids
 * or names. The members of the choices are handled by two functions that work on an object already
 * opened, and the ordinary reader and writer only open one and call them.
 */
#include "contract/tenant.h"

#include "contract/codecs.h"

namespace orvane::contract {

// Starts from a std::string because a literal and the result of the conditional are both character
// pointers, which cannot be added.
std::string TenantInfoDTO::description() const {
  return std::string("TenantInfoDTO(accountId: <redacted>, name: <redacted>, enrolled: ") +
         (enrolled ? "true" : "false") + ")";
}

std::string TenantChoicesDTO::description() const {
  return "TenantChoicesDTO(selectionId: <opaque>, tenants: <" + std::to_string(tenants.size()) +
         " redacted>, currentTenant: " + (currentTenant ? "<redacted>" : "nil") + ")";
}

TenantInfoDTO readJson(Tag<TenantInfoDTO>, const JsonIn& json, Path& path) {
  ObjectReader object(json, path);
  TenantInfoDTO tenant;
  tenant.accountId = object.required<std::string>("accountId");
  // The member is called "name" in JSON and slug in C++; writeJson has to keep the same pairing.
  tenant.slug = object.required<std::string>("name");
  tenant.enrolled = object.required<bool>("enrolled");
  return tenant;
}

void writeJson(JsonOut& out, const TenantInfoDTO& tenant) {
  ObjectWriter object(out);
  object.put("accountId", tenant.accountId);
  object.put("name", tenant.slug);
  object.put("enrolled", tenant.enrolled);
}

// Takes an open reader instead of the JSON, so a caller can read these members from an object that
// also holds others.
TenantChoicesDTO readTenantChoicesMembers(const ObjectReader& object) {
  TenantChoicesDTO choices;
  choices.selectionId = object.required<std::string>("selectionId");
  choices.tenants = object.required<std::vector<TenantInfoDTO>>("tenants");
  choices.currentTenant = object.optional<TenantInfoDTO>("currentTenant");
  return choices;
}

void writeTenantChoicesMembers(ObjectWriter& object, const TenantChoicesDTO& choices) {
  object.put("selectionId", choices.selectionId);
  object.put("tenants", choices.tenants);
  object.putOptional("currentTenant", choices.currentTenant);
}

TenantChoicesDTO readJson(Tag<TenantChoicesDTO>, const JsonIn& json, Path& path) {
  return readTenantChoicesMembers(ObjectReader(json, path));
}

void writeJson(JsonOut& out, const TenantChoicesDTO& choices) {
  ObjectWriter object(out);
  writeTenantChoicesMembers(object, choices);
}

ORVANE_CONTRACT_JSON(TenantInfoDTO)
ORVANE_CONTRACT_JSON(TenantChoicesDTO)

}  // namespace orvane::contract
