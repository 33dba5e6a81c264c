#pragma once
// Watch rules on row fields and the outbox of the notifications they queue. A rule fires when
// a row update moves its field into its target value, and queues one outbox entry per channel.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/describe/class.hpp>
#include <boost/json/value.hpp>

#include "platform/json.hpp"
#include "platform/pg.hpp"
#include "platform/uuid.hpp"

namespace zarvo_backend::services::notification_service {

// One row of notification_watch_rules.
struct WatchRule {
  platform::Uuid rule_id;
  platform::Uuid user_id;
  std::string name;
  bool enabled = true;
  platform::Uuid entity_type_id;
  std::string field_name;
  std::string target_value;
  boost::json::value channels;  // meant to be a list of channel names
  std::optional<std::string> message_template;
  platform::Timestamp created_at{};
  platform::Timestamp updated_at{};

  static WatchRule from_row(const platform::pg::Row& row);
};
BOOST_DESCRIBE_STRUCT(WatchRule, (),
                      (rule_id, user_id, name, enabled, entity_type_id, field_name, target_value, channels,
                       message_template, created_at, updated_at))
ZARVO_JSON_RECORD(WatchRule)

// One rule of the list: the rule's members, whether its field is among the type's current fields
// (exact name), and the type's current name.
struct WatchRuleListItem {
  platform::Uuid rule_id;
  platform::Uuid user_id;
  std::string name;
  bool enabled = true;
  platform::Uuid entity_type_id;
  std::string field_name;
  std::string target_value;
  boost::json::value channels;
  std::optional<std::string> message_template;
  platform::Timestamp created_at{};
  platform::Timestamp updated_at{};
  bool field_exists = false;
  std::string entity_type_name;
};
BOOST_DESCRIBE_STRUCT(WatchRuleListItem, (),
                      (rule_id, user_id, name, enabled, entity_type_id, field_name, target_value, channels,
                       message_template, created_at, updated_at, field_exists, entity_type_name))
ZARVO_JSON_RECORD(WatchRuleListItem)

// One row of notification_outbox. Nothing delivers these yet: every item stays 'queued'.
struct OutboxItem {
  platform::Uuid notification_id;
  platform::Uuid user_id;
  std::optional<platform::Uuid> rule_id;  // none once the rule is deleted
  std::string channel;
  std::string subject;
  std::string body;
  std::string status;
  std::int32_t attempts = 0;
  std::int32_t max_attempts = 5;
  platform::Timestamp next_attempt_at{};
  std::optional<std::string> last_error;
  std::optional<platform::Uuid> triggering_row_id;
  std::optional<std::string> triggering_field;
  std::optional<std::string> triggering_old_value;
  std::optional<std::string> triggering_new_value;
  platform::Timestamp queued_at{};
  std::optional<platform::Timestamp> sent_at;
};
BOOST_DESCRIBE_STRUCT(OutboxItem, (),
                      (notification_id, user_id, rule_id, channel, subject, body, status, attempts,
                       max_attempts, next_attempt_at, last_error, triggering_row_id, triggering_field,
                       triggering_old_value, triggering_new_value, queued_at, sent_at))
ZARVO_JSON_RECORD(OutboxItem)

// The body of a rule creation; also read as an array of these values in this order, of which the
// first five are required.
struct CreateWatchRuleReq {
  std::string name;
  platform::Uuid entity_type_id;
  std::string field_name;
  std::string target_value;
  std::vector<std::string> channels;
  std::optional<bool> enabled;  // none: enabled
  std::optional<std::string> message_template;
};
BOOST_DESCRIBE_STRUCT(CreateWatchRuleReq, (),
                      (name, entity_type_id, field_name, target_value, channels, enabled, message_template))
ZARVO_JSON_RECORD(CreateWatchRuleReq)

// The body of a partial rule update: an absent or null member keeps the stored value, except the
// template, where null removes it.
struct UpdateWatchRuleReq {
  std::optional<std::string> name;
  std::optional<bool> enabled;
  std::optional<platform::Uuid> entity_type_id;
  std::optional<std::string> field_name;
  std::optional<std::string> target_value;
  std::optional<std::vector<std::string>> channels;
  std::optional<std::optional<std::string>> message_template;  // some(none): remove the template
};
BOOST_DESCRIBE_STRUCT(UpdateWatchRuleReq, (),
                      (name, enabled, entity_type_id, field_name, target_value, channels, message_template))
ZARVO_JSON_RECORD(UpdateWatchRuleReq)

// Refuses (AppError bad request) an empty list and the first name that is neither "gmail" nor
// "telegram"; repeated names pass.
void validate_channels(const std::vector<std::string>& channels);

// The operations below take the request's pool and the caller's id, which scopes every statement;
// a failed statement throws AppError (database).

// Stores a rule after its checks ("name is required", "field_name is required", "target_value is
// required", the channels). A type of another user answers not found "not found"; an id naming no
// type fails on the foreign key.
WatchRule create_rule(platform::pg::Pool& pool, const platform::Uuid& user_id, const CreateWatchRuleReq& req);
// Not found "not found" for an unknown rule and for another user's.
WatchRule get_rule(platform::pg::Pool& pool, const platform::Uuid& user_id, const platform::Uuid& rule_id);
// Merges the members given into the stored rule (locked while it is merged); the rule is looked up
// before the channels are checked.
WatchRule update_rule(platform::pg::Pool& pool, const platform::Uuid& user_id, const platform::Uuid& rule_id,
                      const UpdateWatchRuleReq& req);
// Not found "not found" when nothing was deleted. The rule's outbox items stay, without their rule.
void delete_rule(platform::pg::Pool& pool, const platform::Uuid& user_id, const platform::Uuid& rule_id);
// The caller's rules, newest first, each with its type's name and whether the field still exists.
std::vector<WatchRuleListItem> list_rules(platform::pg::Pool& pool, const platform::Uuid& user_id);
// Queues one test item per channel of the rule (disabled or not), all in one statement; answers the
// number queued. Internal error "invalid channels json: …" when the stored channels are no list of
// texts.
std::int64_t enqueue_test(platform::pg::Pool& pool, const platform::Uuid& user_id,
                          const platform::Uuid& rule_id);
// The caller's newest outbox items, the limit clamped to 1..500.
std::vector<OutboxItem> list_history(platform::pg::Pool& pool, const platform::Uuid& user_id,
                                     std::int64_t limit);

// The members of `new_data` (an object), in ascending byte order, whose value differs from the
// old data's member of that name or that the old data lacks. Empty when new_data is no object.
std::vector<std::string> changed_field_names(const boost::json::value& old_data,
                                             const boost::json::value& new_data);

// A string equal to the target, a number whose JSON text equals it, or a boolean's "true" or
// "false"; null, arrays and objects never match.
bool value_matches(const boost::json::value& value, std::string_view target);

// null as "null", a string as its text, anything else as its compact JSON text.
std::string json_to_display(const boost::json::value& value);

struct Message {
  std::string subject;
  std::string body;
};
// The subject and body of one fired rule; see the rule's message_template for a custom body.
Message format_notification(const WatchRule& rule, const boost::json::value* old_value,
                            const boost::json::value& new_value, const platform::Uuid& row_id);

// Evaluates the user's enabled rules of the type on the fields the update changed and queues one
// outbox entry per channel of every rule that fired; answers the number queued. A rule whose
// channels are not a list of texts logs a "[notify] " warning and is skipped. Throws AppError
// (database) when the rules cannot be read or an insert fails; the entries queued before stay.
// Inside a transaction every insert runs in its own savepoint.
std::int64_t evaluate_and_enqueue(platform::pg::Transaction& tx, const platform::Uuid& user_id,
                                  const platform::Uuid& entity_type_id, const platform::Uuid& row_id,
                                  const boost::json::value& old_data, const boost::json::value* new_data);
// One row's change for the list form of evaluate_and_enqueue.
struct WatchedChange {
  platform::Uuid row_id;
  const boost::json::value* old_data;
  const boost::json::value* new_data;
};
// The same for many changes of rows of the type (a batched write): the rules are read once and
// every entry they fire is queued in one INSERT, the whole list in one savepoint, so a batch
// holds one subtransaction however many rows fire. Throws AppError (database); then none of the
// list's entries is queued and `tx` stays usable.
std::int64_t evaluate_and_enqueue(platform::pg::Transaction& tx, const platform::Uuid& user_id,
                                  const platform::Uuid& entity_type_id,
                                  const std::vector<WatchedChange>& changes);
std::int64_t evaluate_and_enqueue(platform::pg::Pool& pool, const platform::Uuid& user_id,
                                  const platform::Uuid& entity_type_id, const platform::Uuid& row_id,
                                  const boost::json::value& old_data, const boost::json::value* new_data);

}  // namespace zarvo_backend::services::notification_service
