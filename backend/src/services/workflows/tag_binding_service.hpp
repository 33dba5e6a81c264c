#pragma once
// The user's tag bindings and ignored tags (models/workflows/tag_binding.hpp). A tag has at
// most one active binding per user, enforced by the table's partial unique index; a removed
// binding keeps its row with `deleted_at` set. Only workflows of mode 'tag_triggered' can be
// bound, tested when a binding is made or re-pointed. Every statement is scoped by the
// caller's user id.

#include <string_view>

#include "models/workflows/tag_binding.hpp"
#include "platform/pg.hpp"
#include "platform/uuid.hpp"

namespace zarvo_backend::services::tag_binding_service {

namespace m = models::tag_binding;

// Nothing when the caller's workflow `workflow_id` may be bound; a bad request naming it
// when it is unknown, another user's, or of another mode.
void verify_tag_triggered_workflow(platform::pg::Pool& pool, const platform::Uuid& workflow_id,
                                   const platform::Uuid& user_id);

// The active bindings with their workflows, ordered by tag.
m::TagBindingListResponse list_bindings(platform::pg::Pool& pool, const platform::Uuid& user_id);
m::TagBinding create_binding(platform::pg::Pool& pool, const platform::Uuid& user_id,
                             const m::CreateTagBindingRequest& request);
m::TagBinding update_binding(platform::pg::Pool& pool, const platform::Uuid& user_id,
                             const platform::Uuid& binding_id, const m::UpdateTagBindingRequest& request);
void delete_binding(platform::pg::Pool& pool, const platform::Uuid& user_id,
                    const platform::Uuid& binding_id);

m::IgnoredTagListResponse list_ignored_tags(platform::pg::Pool& pool, const platform::Uuid& user_id);
// Adding a tag already ignored gives back its row with the first `ignored_at`.
m::IgnoredTag add_ignored_tag(platform::pg::Pool& pool, const platform::Uuid& user_id,
                              const m::AddIgnoredTagRequest& request);
// `tag` as the path gave it, normalised here.
void remove_ignored_tag(platform::pg::Pool& pool, const platform::Uuid& user_id, std::string_view tag);

}  // namespace zarvo_backend::services::tag_binding_service
