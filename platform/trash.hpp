#pragma once
// The user's freedesktop Trash ($XDG_DATA_HOME/Trash, or a `.Trash-<uid>` folder at the top
// of another mount), reached in-process through GIO: no D-Bus, no helper program.

#include <optional>
#include <string>
#include <string_view>

namespace platform::trash {

// Moves the file or folder at `path` (not following a final link) into the Trash with its
// `.trashinfo`, so it can be restored. None on success, else GIO's reason (for example
// "Trashing on system internal mounts is not supported").
std::optional<std::string> move_to_trash(std::string_view path);

}  // namespace platform::trash
