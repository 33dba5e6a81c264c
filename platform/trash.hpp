#pragma once
// The user's freedesktop Trash, moved into by descriptor. The item is named by an open
// folder (reached without following links, platform/safe_files) and a name in it, and goes
// into the Trash of that folder's device by one renameat: the home Trash
// ($XDG_DATA_HOME/Trash, else ~/.local/share/Trash) when the folder lies on the home's
// device, else `$top/.Trash/$uid` (when the administrator made a sticky `.Trash`) or
// `$top/.Trash-$uid` at the top of the folder's mount. Nothing is ever copied across
// devices, and no path text is resolved again after the folder was opened, so a folder
// swapped for a link meanwhile cannot turn the move towards something else.
//
// The `.trashinfo` is written whole under a temporary name first and then takes its final
// name by a rename that never replaces, so it is never seen empty or half written, and the
// name it takes reserves the item's name in `files/`. A name too long for the Trash (its
// `.trashinfo` name would pass 255 bytes) or already taken is stored under a shortened
// unique name; the `.trashinfo` always names the original location.
//
//   auto dir = platform::safe_files::open_dir("/home/me/notes");
//   auto where = platform::trash::move_to_trash_at(dir, "plan.md");   // throws trash::Failure
//   // where.trash == "/home/me/.local/share/Trash", where.name == "plan.md"

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace platform::safe_files {
class Dir;
}

namespace platform::trash {

// The Trash could not take the item; the text says why (the item is where it was).
class Failure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Where a trashed item went: the Trash folder (holding `files/` and `info/`) and the item's
// name in `files/` (its `.trashinfo` is `info/<name>.trashinfo`).
struct Trashed {
  std::string trash;
  std::string name;
};

// The home Trash folder: $XDG_DATA_HOME/Trash when that variable holds an absolute path,
// else $HOME/.local/share/Trash; none when neither can be told.
std::optional<std::string> home_trash();

// Moves the entry `name` of `parent` (a file, a folder with its content, or a link as
// itself) into the Trash of `parent`'s device; the `.trashinfo` names
// `parent.path()` + "/" + `name`.
Trashed move_to_trash_at(const safe_files::Dir& parent, std::string_view name);

// The same for an absolute path whose folders are opened from "/" without following links
// (a link on the way fails).
Trashed move_to_trash(std::string_view path);

// The longest item name the Trash stores as it is: 255 bytes less ".trashinfo".
inline constexpr std::size_t kMaxStoredName = 245;

}  // namespace platform::trash
