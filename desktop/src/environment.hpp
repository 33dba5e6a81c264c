#pragma once
// The steps of the entry routine that prepare the process environment, and the texts
// of the start-up failure dialog.

#include <string>

namespace zarvo_desktop {

// "true" in any letter case, or "1": the embedded backend is skipped.
bool web_backend_mode(const char* value);

// Puts ENCRYPTION_KEY into the environment from the key file when it is not set.
void bootstrap_encryption_key_env();
// Puts ARC_API_KEY into the environment from its file when unset or blank.
void load_arc_api_key();

// The start-up failure dialog's title and body for an error text and log folder.
std::string failure_dialog_title();
std::string failure_dialog_body(const std::string& error, const std::string& log_dir);

}  // namespace zarvo_desktop
