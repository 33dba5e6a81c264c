#pragma once
// Tags of the user's Markdown notes bound to tag-triggered workflows, and the tags the user
// chose to ignore: the rows of `tag_workflow_bindings` and `ignored_tags`, the bodies of their
// routes, and the one form a stored tag has.

#include <boost/describe/class.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/json.hpp"
#include "platform/uuid.hpp"

namespace platform::pg {
class Row;
}

namespace zarvo_backend::models::tag_binding {

using platform::json::Timestamp;

struct TagBinding {
  platform::Uuid binding_id;
  platform::Uuid user_id;
  std::string tag;
  platform::Uuid workflow_id;
  Timestamp created_at;
  Timestamp updated_at;
  std::optional<Timestamp> deleted_at;

  static TagBinding from_row(const platform::pg::Row& row);
};
BOOST_DESCRIBE_STRUCT(TagBinding, (),
                      (binding_id, user_id, tag, workflow_id, created_at, updated_at, deleted_at))
ZARVO_JSON_RECORD(TagBinding)

// The columns every statement that answers a `TagBinding` returns.
inline constexpr const char* kTagBindingColumns =
    "binding_id, user_id, tag, workflow_id, created_at, updated_at, deleted_at";

// An active binding with its workflow's current name and mode.
struct TagBindingWithWorkflow {
  platform::Uuid binding_id;
  platform::Uuid user_id;
  std::string tag;
  platform::Uuid workflow_id;
  std::string workflow_name;
  std::string workflow_execution_mode;
  Timestamp created_at;
  Timestamp updated_at;

  static TagBindingWithWorkflow from_row(const platform::pg::Row& row);
};
BOOST_DESCRIBE_STRUCT(TagBindingWithWorkflow, (),
                      (binding_id, user_id, tag, workflow_id, workflow_name, workflow_execution_mode,
                       created_at, updated_at))
ZARVO_JSON_RECORD(TagBindingWithWorkflow)

struct IgnoredTag {
  platform::Uuid user_id;
  std::string tag;
  Timestamp ignored_at;

  static IgnoredTag from_row(const platform::pg::Row& row);
};
BOOST_DESCRIBE_STRUCT(IgnoredTag, (), (user_id, tag, ignored_at))
ZARVO_JSON_RECORD(IgnoredTag)

struct TagBindingListResponse {
  std::vector<TagBindingWithWorkflow> data;
};
BOOST_DESCRIBE_STRUCT(TagBindingListResponse, (), (data))
ZARVO_JSON_RECORD(TagBindingListResponse)

struct IgnoredTagListResponse {
  std::vector<IgnoredTag> data;
};
BOOST_DESCRIBE_STRUCT(IgnoredTagListResponse, (), (data))
ZARVO_JSON_RECORD(IgnoredTagListResponse)

struct CreateTagBindingRequest {
  std::string tag;
  platform::Uuid workflow_id;
};
BOOST_DESCRIBE_STRUCT(CreateTagBindingRequest, (), (tag, workflow_id))
ZARVO_JSON_RECORD(CreateTagBindingRequest)

struct UpdateTagBindingRequest {
  platform::Uuid workflow_id;
};
BOOST_DESCRIBE_STRUCT(UpdateTagBindingRequest, (), (workflow_id))
ZARVO_JSON_RECORD(UpdateTagBindingRequest)

struct AddIgnoredTagRequest {
  std::string tag;
};
BOOST_DESCRIBE_STRUCT(AddIgnoredTagRequest, (), (tag))
ZARVO_JSON_RECORD(AddIgnoredTagRequest)

// Why a text is no tag: one of the three messages of `normalize_tag`.
struct TagRefusal {
  std::string message;
};

// The stored form of a tag: without surrounding white space and one leading "#", an ASCII
// letter followed by ASCII letters, digits and underscores, its letter case kept. Otherwise
// "tag must not be empty", "tag must start with a letter (a-z, A-Z)" or "tag may only
// contain letters, digits, and underscores".
std::variant<std::string, TagRefusal> normalize_tag(std::string_view text);

}  // namespace zarvo_backend::models::tag_binding
