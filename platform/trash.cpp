#include "platform/trash.hpp"

#include <gio/gio.h>

namespace platform::trash {

std::optional<std::string> move_to_trash(std::string_view path) {
  GFile* file = g_file_new_for_path(std::string(path).c_str());
  GError* error = nullptr;
  const gboolean ok = g_file_trash(file, nullptr, &error);
  g_object_unref(file);
  if (ok) return std::nullopt;
  std::string reason = error ? error->message : "unknown failure";
  if (error) g_error_free(error);
  return reason;
}

}  // namespace platform::trash
