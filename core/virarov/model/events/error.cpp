/*
 * Turns an Error into three kinds of text: a message that includes payload details, a fixed label,
 * and a structured form for logs. The message and the log form dispatch on the type of the held
 * case through visit, while the label is looked up by case index. No state is kept between calls,
 * so they are independent and may come in any order.
 */
#include "core/virarov/model/events/error.h"

namespace orvane::virarov::model::error {

std::string Error::message() const {
  // Overloaded has no catch-all here, so a case added to Error without a lambda stops the build.
  // std::visit also needs one result type from all the lambdas, which is why views and literals
  // are wrapped in std::string.
  return visit(Overloaded{
      [](const NotImplemented& e) { return "not implemented: " + e.feature; },
      [](const Platform& e) { return std::string(e.error.message()); },
      [](const Policy& e) { return std::string(netmap::message(e.error)); },
      [](const ActorClosed&) { return std::string("engine actor closed"); },
      [](const QueueFull&) { return std::string("engine event queue full"); },
      [](const Lifecycle& e) {
        return "lifecycle stage " + quoted(e.stage) + " failed: " + e.reason;
      },
      [](const PermissionDenied& e) { return "permission denied: " + e.text; },
      [](const RegistrationRequired& e) { return "registration required: " + e.text; },
      [](const TenantBlocked& e) {
        // Only the reason reaches this text; retry_after and after_login are printed by log_form.
        return "tenant blocked: " + std::string(mgmt_client::refusal::display(e.reason));
      },
      [](const ResetConnection& e) { return "connection reset: " + e.text; },
      [](const Transient& e) { return "transient: " + e.text; },
      [](const SelectionStorageInvalid&) {
        return std::string("route selection storage is not a valid record");
      },
      [](const Cancelled&) { return std::string("session cancelled"); },
  });
}

std::string_view Error::kind_label() const {
  static constexpr std::string_view kLabels[] = {
      "not implemented",       "platform",       "policy",         "actor closed",
      "queue full",            "lifecycle",      "permission denied", "registration required",
      "tenant blocked",        "reset connection", "transient",    "selection storage invalid",
      "cancelled",
  };
  // The labels must stay in the order of Error's case list, as nothing ties the two together at
  // compile time. QueueFull is the fifth case, so index() is 4 and picks "queue full".
  return kLabels[index()];
}

std::string log_form(const Error& value) {
  const auto tuple = [](std::string_view name, std::string_view inner) {
    return std::string(name) + "(" + std::string(inner) + ")";
  };
  return value.visit(Overloaded{
      [&](const NotImplemented& e) { return tuple("NotImplemented", quoted(e.feature)); },
      [&](const Platform& e) { return tuple("Platform", platform::log_form(e.error)); },
      [&](const Policy& e) { return tuple("Policy", netmap::log_form(e.error)); },
      [](const ActorClosed&) { return std::string("ActorClosed"); },
      [](const QueueFull&) { return std::string("QueueFull"); },
      [](const Lifecycle& e) {
        return LogForm("Lifecycle").text("stage", e.stage).text("reason", e.reason).finish();
      },
      [&](const PermissionDenied& e) { return tuple("PermissionDenied", quoted(e.text)); },
      [&](const RegistrationRequired& e) {
        return tuple("RegistrationRequired", quoted(e.text));
      },
      [](const TenantBlocked& e) {
        // raw receives values already rendered as text, so they appear without the quoting that
        // free text gets elsewhere in this function.
        return LogForm("TenantBlocked")
            .raw("reason", platform::log_form(e.reason))
            .raw("retry_after", optional_form(e.retry_after, duration_form))
            .flag("after_login", e.after_login)
            .finish();
      },
      [&](const ResetConnection& e) { return tuple("ResetConnection", quoted(e.text)); },
      [&](const Transient& e) { return tuple("Transient", quoted(e.text)); },
      [](const SelectionStorageInvalid&) { return std::string("SelectionStorageInvalid"); },
      [](const Cancelled&) { return std::string("Cancelled"); },
  });
}

}  // namespace orvane::virarov::model::error
