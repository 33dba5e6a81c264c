#pragma once
// The prompt templates of video summaries: named system prompts, at most one of them the
// default (a partial unique index holds that; every change of the default clears the old one
// and sets the new one inside one transaction). Rows belong to no user.

#include <optional>
#include <vector>

#include "models/ingest/smart_ingest.hpp"
#include "models/ingest/smart_ingest_settings.hpp"
#include "platform/uuid.hpp"

namespace platform::pg {
class Pool;
}

namespace zarvo_backend::services::smart_ingest_prompt_template_service {

using models::smart_ingest::CreatePromptTemplateRequest;
using models::smart_ingest::SmartIngestPromptTemplate;
using models::smart_ingest::UpdatePromptTemplateRequest;

// The template; AppError not_found "not found" when there is none, database when the read fails.
SmartIngestPromptTemplate get(platform::pg::Pool& pool, const platform::Uuid& id);
// The default template, none when no template is the default. AppError database.
std::optional<SmartIngestPromptTemplate> get_default(platform::pg::Pool& pool);
// Every template, the default first, then by name. AppError internal
// "smart_ingest_prompt_templates list failed: <why>".
std::vector<SmartIngestPromptTemplate> list(platform::pg::Pool& pool);
// Inserts the template (with is_default, clearing the old default first), in one transaction.
// Refuses (bad_request) a blank name or content and a name that exists ("a template named
// \"<name>\" already exists"); nothing changes on any failure.
SmartIngestPromptTemplate create(platform::pg::Pool& pool, const CreatePromptTemplateRequest& request);
// Sets the given name and content (absent ones keep theirs) and `updated_at`, one statement.
// Refuses a given blank name or content before anything else; AppError database otherwise.
void update(platform::pg::Pool& pool, const platform::Uuid& id, const UpdatePromptTemplateRequest& request);
// Makes the template the only default, in one transaction; not_found "not found" (nothing
// changed) when it does not exist. Never waits for another change of the default: its key met
// busy throws platform::KeyBusy with nothing changed and the connection given back (a handler's
// router runs the route again once the key is free).
void set_default(platform::pg::Pool& pool, const platform::Uuid& id);
// Deletes the template; not_found "not found" when there was none. Deleting the default leaves
// no default.
void remove(platform::pg::Pool& pool, const platform::Uuid& id);

}  // namespace zarvo_backend::services::smart_ingest_prompt_template_service
