#pragma once
// Bindings of a user's entity types and groups (their scopes) to one object each, shared by the
// two families: personas (`persona_bindings`) and tool presets (`tool_preset_bindings`). A
// family names its table, the bound column and table, and its conflict text; the checks, the
// statements and the list order are the same for both.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json.hpp"
#include "platform/uuid.hpp"

namespace platform::pg {
class Pool;
}

namespace zarvo_backend::services::scope_binding_service {

struct Family {
  std::string_view table;         // "persona_bindings"
  std::string_view bound_column;  // "persona_id", the column in both tables
  std::string_view bound_table;   // "personas"
  std::string_view conflict;      // the text of a second binding of one scope
};

inline constexpr Family kPersonaFamily{"persona_bindings", "persona_id", "personas",
                                       "this scope is already bound to a persona"};
inline constexpr Family kToolPresetFamily{"tool_preset_bindings", "preset_id", "tool_presets",
                                          "this scope is already bound to a preset"};

// One stored binding.
struct Binding {
  platform::Uuid binding_id;
  platform::Uuid user_id;
  std::string scope_kind;
  platform::Uuid scope_id;
  platform::Uuid bound_id;
  platform::json::Timestamp created_at;
};

// One listed binding with the names of its scope and of its bound object.
struct BindingView {
  platform::Uuid binding_id;
  std::string scope_kind;
  platform::Uuid scope_id;
  std::string scope_name;
  platform::Uuid bound_id;
  std::string bound_name;
  platform::json::Timestamp created_at;
};

// AppError not found "not found" unless the user has the bound object.
void validate_bound_ownership(platform::pg::Pool& pool, const Family& family, const platform::Uuid& bound_id,
                              const platform::Uuid& user_id);

// AppError bad request "scope <kind> <id> not found" unless the user has an entity type
// ("entity_type") or group ("group") of that id.
void validate_scope_ownership(platform::pg::Pool& pool, const platform::Uuid& user_id,
                              std::string_view scope_kind, const platform::Uuid& scope_id);

// Whether the text is a scope kind a list may filter by.
bool is_scope_kind(std::string_view kind);

// The user's bindings whose scope and bound object exist: entity types first, then groups, each
// by scope name in byte order. `scope_kind` ("entity_type" or "group") keeps one kind.
std::vector<BindingView> list_bindings(platform::pg::Pool& pool, const Family& family,
                                       const platform::Uuid& user_id,
                                       const std::optional<std::string>& scope_kind);

// The owner check of the bound object, the scope check, then the insert; a scope already bound
// in this family is the family's conflict (409).
Binding create_binding(platform::pg::Pool& pool, const Family& family, const platform::Uuid& user_id,
                       std::string_view scope_kind, const platform::Uuid& scope_id,
                       const platform::Uuid& bound_id);

// The owner check of the new bound object, then the update; AppError not found "not found" when
// the user has no binding of this id. The scope is not checked again.
Binding update_binding(platform::pg::Pool& pool, const Family& family, const platform::Uuid& user_id,
                       const platform::Uuid& binding_id, const platform::Uuid& bound_id);

// AppError not found "not found" when the user has no binding of this id.
void delete_binding(platform::pg::Pool& pool, const Family& family, const platform::Uuid& user_id,
                    const platform::Uuid& binding_id);

}  // namespace zarvo_backend::services::scope_binding_service
