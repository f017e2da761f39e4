#pragma once

// What every error enumeration of the capture engine has in common: one value
// out of a fixed list of cases, its position in that list as the code (it
// travels to the web application, which is why the order of a list never
// changes), and the conversion to platform::Error.
//
// `Cases` declares the case structs and `using Case = std::variant<...>` of
// them; it is a base of the enumeration, so the cases are still named as
// members of it (`BufferConversionError::UnableToCreateBuffer`). The case
// structs cannot be declared in `Derived` itself because the base is named
// before `Derived`'s body is seen.
//
// `Derived` supplies `static constexpr const char* domain` and
// `std::string localizedDescription() const`, and inherits the converting
// constructor (`using ErrorEnumeration::ErrorEnumeration;`) or declares its own
// explicit one. An enumeration whose platform error carries something other
// than its own text declares a private `describe` and befriends
// ErrorEnumeration.

#include <cstdint>
#include <type_traits>
#include <utility>
#include <variant>

#include "platform/error/Error.hpp"

namespace ZPAudioCapture {

template <class Derived, class Cases>
class ErrorEnumeration : public Cases {
  public:
    using Case = typename Cases::Case;

    template <class Value>
    requires std::is_constructible_v<Case, Value> ErrorEnumeration(Value value)
        : value_(std::move(value)) {}

    const Case& value() const { return value_; }
    template <class Value>
    const Value* as() const {
        return std::get_if<Value>(&value_);
    }

    std::int64_t code() const { return static_cast<std::int64_t>(value_.index()); }

    platform::Error toError() const {
        platform::Error error{Derived::domain, code(), {}, {}, {}};
        derived().describe(error);
        return error;
    }
    operator platform::Error() const { return toError(); }

    friend bool operator==(const Derived& left, const Derived& right) {
        return left.value() == right.value();
    }

  protected:
    // The usual case: the platform error reads the enumeration's own text.
    void describe(platform::Error& error) const {
        error.description = derived().localizedDescription();
    }

  private:
    const Derived& derived() const { return static_cast<const Derived&>(*this); }

    Case value_;
};

}  // namespace ZPAudioCapture
