/*
 * Resolves an XDG base folder. ruleFor pairs each folder with its variable and its default below
 * home, absoluteVariable accepts a value only when it starts with '/', and userFolder calls the
 * home lookup only when the variable gives nothing.
 */
#include "platform/folders/UserFolders.hpp"

#include <cstdlib>

namespace platform::folders {

namespace {

struct Rule {
    const char* variable;
    const char* belowHome;
};

Rule ruleFor(UserFolder folder) {
    switch (folder) {
        case UserFolder::config:
            return {"XDG_CONFIG_HOME", ".config"};
        case UserFolder::data:
            return {"XDG_DATA_HOME", ".local/share"};
        case UserFolder::cache:
            return {"XDG_CACHE_HOME", ".cache"};
        case UserFolder::state:
            return {"XDG_STATE_HOME", ".local/state"};
    }
    // Reached only by a value outside the enum, which is treated as state.
    return {"XDG_STATE_HOME", ".local/state"};
}

std::optional<std::filesystem::path> absoluteVariable(const char* variable) {
    const char* value = std::getenv(variable);
    if (value != nullptr && value[0] == '/')
        return std::filesystem::path(value);
    return std::nullopt;
}

}  // namespace

std::filesystem::path userFolder(UserFolder folder, HomeLookup home) {
    const Rule rule = ruleFor(folder);
    if (auto value = absoluteVariable(rule.variable))
        return *value;
    const auto base = home();
    // No home means an empty path, which the caller has to check for.
    if (!base)
        return {};
    return *base / rule.belowHome;
}

std::optional<std::filesystem::path> absoluteHome() {
    return absoluteVariable("HOME");
}

}  // namespace platform::folders
