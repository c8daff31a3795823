// The ScreenCast portal's restore token: what lets a later screenshot reuse the screen the user
// agreed to share, without asking again. Kept in a file of its own, readable by the user alone:
// $XDG_STATE_HOME/talvora/screencast-restore-token (default ~/.local/state/talvora/).
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace talvora::capture {

// Where the token lives; std::nullopt when neither XDG_STATE_HOME nor HOME names a directory.
std::optional<std::filesystem::path> restore_token_path();

// The stored token. A file that cannot be read or holds no plausible token is deleted: the
// request then goes without one (and the user is asked again).
std::optional<std::string> load_restore_token();

// Replaces the stored token: written to a temporary file of mode 0600 beside it, then renamed
// over it, so that a reader never sees half a token. False with the line to log in `error`.
bool store_restore_token(const std::string& token, std::string& error);

// Deletes the stored token (one the portal no longer takes).
void drop_restore_token();

}  // namespace talvora::capture
