#include "ZPCore/ExceptionCatcher.hpp"

#include <string>

namespace ZPCore {

platform::Error ExceptionCatcherError::toError() const {
    return platform::Error{"ZPCore.ExceptionCatcherError",
                           static_cast<std::int64_t>(value_),
                           std::string(rawValue()),
                           {},
                           {}};
}

bool ExceptionCatcher::catchException(const std::function<std::optional<platform::Error>()>& block,
                                      platform::Error& error) {
    try {
        std::optional<platform::Error> returned = block();
        if (!returned)
            return true;
        // A returned error takes the same way out as a raised one, so both
        // reach the caller in one shape.
        throw platform::PlatformException(returned->domain, std::to_string(returned->code),
                                          returned->userInfo);
    } catch (const platform::PlatformException& exception) {
        error = platform::Error{exception.name(), 0, {}, exception.userInfo(), {}};
        return false;
    }
}

}  // namespace ZPCore
