#pragma once

// The host parser and its parts. Internal to the URL library.

#include <string>
#include <string_view>

#include "platform/url/Url.hpp"

namespace platform::url::detail {

// Parses the host text of a URL (still percent-encoded) into its
// serialisation. `isOpaque` is true for the hosts of non-special URLs.
tl::expected<std::string, ParseError> parseHost(std::string_view input, bool isOpaque);

std::string percentDecode(std::string_view input);

}  // namespace platform::url::detail
