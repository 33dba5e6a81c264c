/*
 * Turns database rows into tag bindings and ignored tags, and brings a tag's text into its single
 * stored form. The row readers fetch columns by name and do not normalize the tag again.
 * `normalize_tag` is independent of them and reports a bad text as a returned refusal, not as an
 * exception.
 */
#include "models/workflows/tag_binding.hpp"

#include "platform/json_record.hpp"
#include "platform/pg.hpp"
#include "platform/text.hpp"

namespace zarvo_backend::models::tag_binding {

ZARVO_JSON_RECORD_IMPL(TagBinding)
ZARVO_JSON_RECORD_IMPL(TagBindingWithWorkflow)
ZARVO_JSON_RECORD_IMPL(IgnoredTag)
ZARVO_JSON_RECORD_IMPL(TagBindingListResponse)
ZARVO_JSON_RECORD_IMPL(IgnoredTagListResponse)
ZARVO_JSON_RECORD_IMPL(CreateTagBindingRequest)
ZARVO_JSON_RECORD_IMPL(UpdateTagBindingRequest)
ZARVO_JSON_RECORD_IMPL(AddIgnoredTagRequest)

TagBinding TagBinding::from_row(const platform::pg::Row& row) {
  TagBinding b;
  // These seven names are the ones in `kTagBindingColumns`; change the two together.
  b.binding_id = row.get<platform::Uuid>("binding_id");
  b.user_id = row.get<platform::Uuid>("user_id");
  b.tag = row.get<std::string>("tag");
  b.workflow_id = row.get<platform::Uuid>("workflow_id");
  b.created_at = row.get<Timestamp>("created_at");
  b.updated_at = row.get<Timestamp>("updated_at");
  b.deleted_at = row.get<std::optional<Timestamp>>("deleted_at");
  return b;
}

TagBindingWithWorkflow TagBindingWithWorkflow::from_row(const platform::pg::Row& row) {
  TagBindingWithWorkflow b;
  b.binding_id = row.get<platform::Uuid>("binding_id");
  b.user_id = row.get<platform::Uuid>("user_id");
  b.tag = row.get<std::string>("tag");
  b.workflow_id = row.get<platform::Uuid>("workflow_id");
  // The workflow's name and mode must come back under exactly these column names, so a joining
  // query has to alias them. `deleted_at` is not read here.
  b.workflow_name = row.get<std::string>("workflow_name");
  b.workflow_execution_mode = row.get<std::string>("workflow_execution_mode");
  b.created_at = row.get<Timestamp>("created_at");
  b.updated_at = row.get<Timestamp>("updated_at");
  return b;
}

IgnoredTag IgnoredTag::from_row(const platform::pg::Row& row) {
  IgnoredTag t;
  t.user_id = row.get<platform::Uuid>("user_id");
  t.tag = row.get<std::string>("tag");
  t.ignored_at = row.get<Timestamp>("ignored_at");
  return t;
}

namespace {

bool ascii_letter(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}
bool tag_char(char c) {
  return ascii_letter(c) || (c >= '0' && c <= '9') || c == '_';
}

}  // namespace

// Trims, drops one "#", then checks ASCII characters: " #Foo_1 " gives "Foo_1", while "##x" and "#
// x" are refused because what follows the first "#" is not a letter. Text that is not valid UTF-8
// skips trimming and is still refused, since it must contain a byte outside ASCII.
std::variant<std::string, TagRefusal> normalize_tag(std::string_view text) {
  // A body's text is valid UTF-8 (the JSON reader saw to it); a path segment may not be.
  std::string_view tag = platform::text::is_valid_utf8(text) ? platform::text::trim(text) : text;
  if (tag.starts_with('#')) tag.remove_prefix(1);
  // Must precede `front()`, which is undefined on an empty view; "#" alone ends here.
  if (tag.empty()) return TagRefusal{"tag must not be empty"};
  if (!ascii_letter(tag.front())) return TagRefusal{"tag must start with a letter (a-z, A-Z)"};
  for (char c : tag.substr(1))
    if (!tag_char(c)) return TagRefusal{"tag may only contain letters, digits, and underscores"};
  // Copies the characters, because `tag` is just a view into the caller's text.
  return std::string(tag);
}

}  // namespace zarvo_backend::models::tag_binding
