// A closed set of cases as one value: the engine's events, commands and peer records are tagged
// variants whose cases are small structs, compared and copied as wholes.
#pragma once

#include <concepts>
#include <cstddef>
#include <type_traits>
#include <utility>
#include <variant>

namespace orvane::virarov::model {

template <typename... Cases>
class OneOf {
 public:
  using Variant = std::variant<Cases...>;

  OneOf() requires std::default_initializable<Variant> = default;
  template <typename T>
    requires(std::is_same_v<std::remove_cvref_t<T>, Cases> || ...)
  OneOf(T&& value) : value_(std::forward<T>(value)) {}  // NOLINT: a case converts implicitly

  const Variant& value() const { return value_; }
  Variant& value() { return value_; }
  std::size_t index() const { return value_.index(); }

  template <typename T>
  bool is() const {
    return std::holds_alternative<T>(value_);
  }
  template <typename T>
  const T* get_if() const {
    return std::get_if<T>(&value_);
  }
  template <typename T>
  T* get_if() {
    return std::get_if<T>(&value_);
  }
  template <typename Visitor>
  decltype(auto) visit(Visitor&& visitor) const {
    return std::visit(std::forward<Visitor>(visitor), value_);
  }

  friend bool operator==(const OneOf&, const OneOf&) = default;

 private:
  Variant value_;
};

// Overload set for std::visit.
template <typename... Fs>
struct Overloaded : Fs... {
  using Fs::operator()...;
};
template <typename... Fs>
Overloaded(Fs...) -> Overloaded<Fs...>;

}  // namespace orvane::virarov::model
