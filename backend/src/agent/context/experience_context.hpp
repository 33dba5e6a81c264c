#pragma once
// The project's experience library as a context block ("load_experience_index"): the 20
// most frequent notes with their paths, so that the model opens a note instead of
// repeating a known mistake.

#include <filesystem>
#include <string>
#include <vector>

#include "agent/context/context_assembly.hpp"
#include "services/conversations/experience_service.hpp"

namespace zarvo_backend::agent::experience_context {

inline constexpr std::size_t kMaxShown = 20;

// The block text of an index (most frequent first): a header naming the shown and total
// counts, then the first 20 entries.
std::string format_index(const std::vector<services::experience_service::ExperienceIndexEntry>& index);

// Inserts the block when the project folder has experience notes; never fails.
void inject_experience_index(const std::filesystem::path& project_folder,
                             context_assembly::NextTurnContext& context);

}  // namespace zarvo_backend::agent::experience_context
