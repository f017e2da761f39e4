#pragma once

// Running code that may raise a platform exception (a framework call that
// raises mid-call, such as a second tap on an input bus) so that the
// exception comes back as an ordinary error instead of ending the process.

#include <cstddef>
#include <functional>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>

#include "platform/error/Error.hpp"

namespace ZPCore {

class ExceptionCatcherError {
  public:
    enum class Case { resultUndefined };

    static const ExceptionCatcherError resultUndefined;

    constexpr explicit ExceptionCatcherError(Case value) : value_(value) {}

    // The case whose text is exactly `rawValue`; none for any other text.
    static constexpr std::optional<ExceptionCatcherError> fromRawValue(std::string_view rawValue) {
        if (rawValue == "Result from operation was undefined") {
            return ExceptionCatcherError(Case::resultUndefined);
        }
        return std::nullopt;
    }

    constexpr std::string_view rawValue() const { return "Result from operation was undefined"; }
    constexpr Case value() const { return value_; }

    // Domain "ZPCore.ExceptionCatcherError", code = the case's position, the
    // raw value as description.
    platform::Error toError() const;

    friend constexpr bool operator==(ExceptionCatcherError, ExceptionCatcherError) = default;

  private:
    Case value_;
};

inline constexpr ExceptionCatcherError ExceptionCatcherError::resultUndefined{
    ExceptionCatcherError::Case::resultUndefined};

class ExceptionCatcher {
  public:
    // Runs `block` inside a handler for platform exceptions. True when the
    // block returned no error. Otherwise false, with `error` set: for an error
    // the block returned, its domain, code 0 and its user info; for a
    // platform exception raised inside, domain = the exception's name, code 0
    // and the exception's user info. Other exceptions propagate.
    static bool catchException(const std::function<std::optional<platform::Error>()>& block,
                               platform::Error& error);
};

// Runs `block` (no arguments, returning a platform::Result) on the calling
// thread and returns its result; a platform exception raised inside comes back
// as an error whose domain is the exception's name and whose code is 0. An
// error the block returns comes back with its domain and user info, code 0
// (its own code and description are not kept).
template <class Block>
auto withExceptionsCaught(Block&& block) -> std::invoke_result_t<Block&> {
    using Result = std::invoke_result_t<Block&>;
    using Value = typename Result::value_type;
    static_assert(std::is_same_v<Result, platform::Result<Value>>,
                  "the block returns a platform::Result");

    // Holds the value once the block has produced one.
    std::conditional_t<std::is_void_v<Value>, bool, std::optional<Value>> cell{};
    platform::Error error;
    const bool succeeded = ExceptionCatcher::catchException(
        [&]() -> std::optional<platform::Error> {
            Result result = block();
            if (!result)
                return std::move(result.error());
            if constexpr (std::is_void_v<Value>) {
                cell = true;
            } else {
                cell.emplace(std::move(*result));
            }
            return std::nullopt;
        },
        error);
    if (!succeeded)
        return platform::failure(std::move(error));
    if (!cell)
        return platform::failure(ExceptionCatcherError::resultUndefined.toError());
    if constexpr (std::is_void_v<Value>) {
        return {};
    } else {
        return std::move(*cell);
    }
}

}  // namespace ZPCore

template <>
struct std::hash<ZPCore::ExceptionCatcherError> {
    std::size_t operator()(ZPCore::ExceptionCatcherError error) const noexcept {
        return std::hash<std::string_view>{}(error.rawValue());
    }
};
