#pragma once

// The error value of the platform layer and the one exception type it raises.
// Errors travel as values (`Result<T>`); the exception exists only because the
// system's code must be able to catch what an operating-system framework
// would raise mid-call (a second tap on an input bus, say).

#include <cstdint>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include <tl/expected.hpp>

namespace platform {

using UserInfo = std::map<std::string, std::string>;

struct Error {
    std::string domain;
    std::int64_t code = 0;
    // Empty means "no description of its own": `localizedDescription()` then
    // gives the generic text that names domain and code.
    std::string description;
    UserInfo userInfo;
    std::vector<Error> underlyingErrors;

    std::string localizedDescription() const {
        if (!description.empty())
            return description;
        return "The operation couldn\u2019t be completed. (" + domain + " error " +
               std::to_string(code) + ".)";
    }

    friend bool operator==(const Error&, const Error&) = default;
};

template <class T>
using Result = tl::expected<T, Error>;

inline tl::unexpected<Error> failure(Error error) {
    return tl::unexpected<Error>(std::move(error));
}

// Raised only by platform code. `name` plays the role of the exception's name
// (it becomes an Error's domain when caught and converted).
class PlatformException : public std::runtime_error {
  public:
    PlatformException(std::string name, std::string reason, UserInfo userInfo = {})
        : std::runtime_error(name + ": " + reason),
          name_(std::move(name)),
          reason_(std::move(reason)),
          userInfo_(std::move(userInfo)) {}

    const std::string& name() const { return name_; }
    const std::string& reason() const { return reason_; }
    const UserInfo& userInfo() const { return userInfo_; }

  private:
    std::string name_;
    std::string reason_;
    UserInfo userInfo_;
};

}  // namespace platform
