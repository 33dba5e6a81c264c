#pragma once
// The .env file: NAME=value lines loaded into the process environment.

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zarvo_desktop {

// Parses .env text into assignments, in order, up to the first line that cannot be
// parsed. Blank lines and lines starting with '#' are skipped; "export " may lead;
// values may be unquoted (a " #" starts a comment), 'single-quoted' (literal) or
// "double-quoted" (with \n \t \" \\ \$ escapes).
std::vector<std::pair<std::string, std::string>> parse_env(const std::string& text);

// The nearest .env from `start` upwards, if any.
std::optional<std::filesystem::path> find_env_file(const std::filesystem::path& start);

// Loads the nearest .env of the working folder: variables already set keep their
// values. A missing or unreadable file and parse errors are ignored silently.
void load_dotenv();

}  // namespace zarvo_desktop
