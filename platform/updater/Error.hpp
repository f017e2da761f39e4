#pragma once

// The updater's one error type: a kind with its details (the diagnostic form)
// and a sentence for people (the readable form).

#include <string>

#include "platform/error/Error.hpp"

namespace platform::updater {

enum class ErrorKind {
    EmptyEndpoints,     // no endpoint configured
    InvalidSettings,    // an endpoint, the public key or the version is malformed
    Network,            // connection, TLS, time-out, redirect to a refused scheme
    HttpStatus,         // the server answered with a status of 400 or more
    TooLarge,           // the body passed its size cap
    InvalidManifest,    // not JSON, or a field missing or of the wrong type
    NoPlatformEntry,    // the manifest has no entry for this platform
    InvalidVersion,     // not a semantic version
    InvalidSignature,   // the signature or key file is malformed
    SignatureMismatch,  // well formed, but it does not verify with our key
    UnsafeArchive,      // an entry would land outside the new folder, or a device file
    Archive,            // libarchive could not read or write the archive
    Install,            // the folder work or the swap failed
    Unsupported,        // the file system cannot swap folders atomically
    NotRunnable,        // the new tree holds no program that can run at the program's name
};

const char* kindName(ErrorKind kind);

struct UpdaterError {
    ErrorKind kind;
    std::string details;

    // "Kind: details", for logs.
    std::string diagnostic() const;
    // One sentence, for people.
    std::string description() const;
    platform::Error toError() const;

    friend bool operator==(const UpdaterError&, const UpdaterError&) = default;
};

template <class T>
using Expected = tl::expected<T, UpdaterError>;

inline tl::unexpected<UpdaterError> fail(ErrorKind kind, std::string details) {
    return tl::unexpected<UpdaterError>(UpdaterError{kind, std::move(details)});
}

}  // namespace platform::updater
