/*
 * Gives each updater error kind a stable name and builds three forms of an error from its kind and
 * details: a diagnostic line, a sentence for people and a platform Error. kindName supplies the
 * name used in both the diagnostic and the Error's userInfo, and description supplies the Error's
 * message.
 */
#include "platform/updater/Error.hpp"

namespace platform::updater {

// Returns the enumerator's own spelling; a value outside the enum, such as one cast from an
// integer, yields "Unknown".
const char* kindName(ErrorKind kind) {
    switch (kind) {
        case ErrorKind::EmptyEndpoints:
            return "EmptyEndpoints";
        case ErrorKind::InvalidSettings:
            return "InvalidSettings";
        case ErrorKind::Network:
            return "Network";
        case ErrorKind::HttpStatus:
            return "HttpStatus";
        case ErrorKind::TooLarge:
            return "TooLarge";
        case ErrorKind::InvalidManifest:
            return "InvalidManifest";
        case ErrorKind::NoPlatformEntry:
            return "NoPlatformEntry";
        case ErrorKind::InvalidVersion:
            return "InvalidVersion";
        case ErrorKind::InvalidSignature:
            return "InvalidSignature";
        case ErrorKind::SignatureMismatch:
            return "SignatureMismatch";
        case ErrorKind::UnsafeArchive:
            return "UnsafeArchive";
        case ErrorKind::Archive:
            return "Archive";
        case ErrorKind::Install:
            return "Install";
        case ErrorKind::NotRunnable:
            return "NotRunnable";
        case ErrorKind::Unsupported:
            return "Unsupported";
    }
    return "Unknown";
}

std::string UpdaterError::diagnostic() const {
    // For example, kind Network with details "timed out" gives "Network: timed out".
    return std::string(kindName(kind)) + ": " + details;
}

std::string UpdaterError::description() const {
    // A kind outside the enum matches no case and leaves head empty.
    std::string head;
    switch (kind) {
        case ErrorKind::EmptyEndpoints:
            head = "No update endpoints are configured";
            break;
        case ErrorKind::InvalidSettings:
            head = "The updater settings are invalid";
            break;
        case ErrorKind::Network:
            head = "The update server could not be reached";
            break;
        case ErrorKind::HttpStatus:
            head = "The update server refused the request";
            break;
        case ErrorKind::TooLarge:
            head = "The download is larger than allowed";
            break;
        case ErrorKind::InvalidManifest:
            head = "The update manifest is invalid";
            break;
        case ErrorKind::NoPlatformEntry:
            head = "The update manifest has no build for this platform";
            break;
        case ErrorKind::InvalidVersion:
            head = "A version is not a valid semantic version";
            break;
        case ErrorKind::InvalidSignature:
            head = "The update signature is malformed";
            break;
        case ErrorKind::SignatureMismatch:
            head = "The update signature does not match";
            break;
        case ErrorKind::UnsafeArchive:
            head = "The update archive holds an unsafe entry";
            break;
        case ErrorKind::Archive:
            head = "The update archive could not be unpacked";
            break;
        case ErrorKind::Install:
            head = "The update could not be installed";
            break;
        case ErrorKind::NotRunnable:
            head = "The update holds no program that can be started";
            break;
        case ErrorKind::Unsupported:
            head = "The file system cannot swap the update in atomically";
            break;
    }
    // Network with details "timed out" gives "The update server could not be reached: timed out.";
    // with empty details, "The update server could not be reached."
    return details.empty() ? head + "." : head + ": " + details + ".";
}

platform::Error UpdaterError::toError() const {
    // The code is the enumerator's position in the declaration, so HttpStatus gives 3 and
    // NotRunnable 14; reordering the enum changes the codes.
    return platform::Error{"platform.updater",
                           static_cast<std::int64_t>(kind),
                           description(),
                           {{"kind", kindName(kind)}, {"details", details}},
                           {}};
}

}  // namespace platform::updater
