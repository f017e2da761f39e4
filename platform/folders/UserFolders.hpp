#pragma once

// The user's base folders by the XDG base-directory rules, looked up in one
// place. What a caller does when there is none (an error, a default, nothing)
// is its own choice, so this only reports it.
//
// Thread safety: reads the environment only; safe from any thread as long as
// nobody changes the environment meanwhile.

#include <filesystem>
#include <optional>

namespace platform::folders {

enum class UserFolder {
    config,  // $XDG_CONFIG_HOME, ~/.config
    data,    // $XDG_DATA_HOME, ~/.local/share
    cache,   // $XDG_CACHE_HOME, ~/.cache
    state,   // $XDG_STATE_HOME, ~/.local/state
};

// The home folder to fall back on, or none. Asked only when the variable
// gives no folder, so a costly lookup (the user database) is made only then.
using HomeLookup = std::optional<std::filesystem::path> (*)();

// The folder's variable when it holds an absolute path (a relative value is
// to be ignored, as the rules say), else its default below home(); empty when
// home() gives none.
std::filesystem::path userFolder(UserFolder folder, HomeLookup home);

// $HOME when it holds an absolute path.
std::optional<std::filesystem::path> absoluteHome();

}  // namespace platform::folders
