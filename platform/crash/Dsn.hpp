#pragma once

// The crash-report endpoint as the services' client libraries write it:
// https://<public key>@<host>[:port]/<project id>. Everything a report needs
// to reach the project comes from it: the envelope URL and the auth header.

#include <string>
#include <string_view>

#include <tl/expected.hpp>

namespace platform::crash {

struct Dsn {
    std::string publicKey;  // 32 lower-case hexadecimal digits
    std::string host;       // with ":port" when one was given
    std::string projectId;  // decimal digits only
    std::string text;       // the DSN as given

    // https://HOST/api/PROJECT/envelope/
    std::string envelopeUrl() const;
    // The value of the X-Sentry-Auth header.
    std::string authHeader(std::string_view clientName) const;
};

// A DSN, or a sentence saying what is wrong with it. Only the secure web
// scheme is accepted: reports carry user ids and must not travel in clear.
tl::expected<Dsn, std::string> parseDsn(std::string_view text);

}  // namespace platform::crash
