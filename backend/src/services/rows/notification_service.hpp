#pragma once
// Watch rules on row fields and the outbox of the notifications they queue. A rule fires when
// a row update moves its field into its target value, and queues one outbox entry per channel.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/value.hpp>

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
std::int64_t evaluate_and_enqueue(platform::pg::Pool& pool, const platform::Uuid& user_id,
                                  const platform::Uuid& entity_type_id, const platform::Uuid& row_id,
                                  const boost::json::value& old_data, const boost::json::value* new_data);

}  // namespace zarvo_backend::services::notification_service
