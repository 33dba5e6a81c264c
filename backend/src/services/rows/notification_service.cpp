/*
 * Watches row changes for fields that move onto a rule's target value, queues one
 * notification_outbox entry per channel of such a rule, and manages the rules themselves. A change
 * passes through changed_field_names, then rules_on, which loads the enabled rules on those
 * fields, then fire, which builds the messages, and last an insert. The overloads taking a
 * transaction leave the commit to their caller, so the entries stand or fall with the caller's
 * other writes. No state is kept between calls: rules and entries live in the database.
 */
#include "services/rows/notification_service.hpp"

#include <algorithm>
#include <charconv>
#include <optional>
#include <set>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

#include "error.hpp"
#include "platform/json.hpp"
#include "platform/json_record.hpp"
#include "platform/log.hpp"
#include "platform/text.hpp"

namespace zarvo_backend::services::notification_service {

ZARVO_JSON_RECORD_IMPL(WatchRule)
ZARVO_JSON_RECORD_IMPL(WatchRuleListItem)
ZARVO_JSON_RECORD_IMPL(OutboxItem)
ZARVO_JSON_RECORD_IMPL(CreateWatchRuleReq, .defaults = {"enabled", "message_template"})
ZARVO_JSON_RECORD_IMPL(UpdateWatchRuleReq, .all_default = true)

namespace pg = platform::pg;
namespace bj = boost::json;
using error::AppError;
using platform::Uuid;

namespace {

constexpr std::string_view kTarget = "zarvo_backend::services::notification_service";

// A JSON number as JSON writes it: integers plainly, other numbers in their shortest form with
// a fraction ("5.5", "5.0").
std::string number_text(const bj::value& v) {
  // The integer kinds are handled first because the steps below would give them a fraction. The
  // integer 5 becomes "5" and the double 5.0 becomes "5.0", so a rule with target "5" matches the
  // first and not the second.
  if (v.is_int64()) return std::to_string(v.get_int64());
  if (v.is_uint64()) return std::to_string(v.get_uint64());
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v.get_double());
  std::string out(buf, end);
  // to_chars writes the double 5.0 as "5", which gets ".0" appended. Text with a point or an
  // exponent, such as "1e+30", stays as it is; the "n" in the set does the same for "nan" and
  // "inf".
  if (out.find_first_of(".eEn") == std::string::npos) out += ".0";
  return out;
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  // The search resumes behind the inserted text, so a replacement that contains `from` is not
  // replaced again and the loop ends. `from` must not be empty, since an empty text is found at
  // every position.
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

// Takes the list whole or throws: ["gmail", 5] yields no channels at all. Names are not compared
// with the allowed ones here. fire turns the exception into a logged skip of the rule,
// enqueue_test into an internal error.
std::vector<std::string> channel_list(const bj::value& channels) {
  const auto* list = channels.if_array();
  if (!list) throw std::runtime_error("expected a list of channel names");
  std::vector<std::string> out;
  for (const auto& c : *list) {
    if (!c.is_string()) throw std::runtime_error("expected a channel name text");
    out.emplace_back(c.get_string());
  }
  return out;
}

// Shared by the statements that select or return a single rule. WatchRule::from_row reads by
// column name, so a column it reads must also be listed here, in rules_on and in list_rules, which
// spell out their own lists.
constexpr std::string_view kRuleColumns =
    "rule_id, user_id, name, enabled, entity_type_id, field_name, target_value, channels, message_template, "
    "created_at, updated_at";

// outbox_from_row reads these by name; a field added there needs its column here.
constexpr std::string_view kOutboxColumns =
    "notification_id, user_id, rule_id, channel, subject, body, status, attempts, max_attempts, "
    "next_attempt_at, last_error, triggering_row_id, triggering_field, triggering_old_value, "
    "triggering_new_value, queued_at, sent_at";

std::string channels_json(const std::vector<std::string>& channels) {
  try {
    return platform::json::to_string(channels);
  } catch (const std::exception& e) {
    throw AppError::internal(std::string("channels serialise: ") + e.what());
  }
}

OutboxItem outbox_from_row(const pg::Row& row) {
  OutboxItem o;
  o.notification_id = row.get<Uuid>("notification_id");
  o.user_id = row.get<Uuid>("user_id");
  o.rule_id = row.get<std::optional<Uuid>>("rule_id");
  o.channel = row.get<std::string>("channel");
  o.subject = row.get<std::string>("subject");
  o.body = row.get<std::string>("body");
  o.status = row.get<std::string>("status");
  o.attempts = row.get<std::int32_t>("attempts");
  o.max_attempts = row.get<std::int32_t>("max_attempts");
  o.next_attempt_at = row.get<pg::Timestamp>("next_attempt_at");
  o.last_error = row.get<std::optional<std::string>>("last_error");
  o.triggering_row_id = row.get<std::optional<Uuid>>("triggering_row_id");
  o.triggering_field = row.get<std::optional<std::string>>("triggering_field");
  o.triggering_old_value = row.get<std::optional<std::string>>("triggering_old_value");
  o.triggering_new_value = row.get<std::optional<std::string>>("triggering_new_value");
  o.queued_at = row.get<pg::Timestamp>("queued_at");
  o.sent_at = row.get<std::optional<pg::Timestamp>>("sent_at");
  return o;
}

// Whether the entity type belongs to another user. An id naming no type is no one's: the foreign
// key of the write that follows refuses it.
template <class Db>
bool foreign_type(Db& db, const Uuid& user_id, const Uuid& entity_type_id) {
  // The `template` keyword before get is required because the row's type depends on Db. An EXISTS
  // query returns one row in either case, which is why one() fits.
  return db
      .exec("SELECT EXISTS (SELECT 1 FROM custom_entity_types WHERE entity_type_id = $1 AND user_id <> $2)",
            {pg::uuid(entity_type_id), pg::uuid(user_id)})
      .one()
      .template get<bool>(0);
}

}  // namespace

WatchRule WatchRule::from_row(const pg::Row& row) {
  WatchRule r;
  r.rule_id = row.get<Uuid>("rule_id");
  r.user_id = row.get<Uuid>("user_id");
  r.name = row.get<std::string>("name");
  r.enabled = row.get<bool>("enabled");
  r.entity_type_id = row.get<Uuid>("entity_type_id");
  r.field_name = row.get<std::string>("field_name");
  r.target_value = row.get<std::string>("target_value");
  // The column arrives as JSON text and is parsed without checking its shape, so a rule whose
  // channels are not a list of texts can still be read and listed. channel_list makes that check
  // when the channels are used.
  r.channels = platform::json::parse_value(row.get<std::string>("channels"));
  r.message_template = row.get<std::optional<std::string>>("message_template");
  r.created_at = row.get<pg::Timestamp>("created_at");
  r.updated_at = row.get<pg::Timestamp>("updated_at");
  return r;
}

// Goes through the new data's members, so a field that was removed is not reported, while one that
// is new counts as changed even when it is null. From {"a":1,"b":2} to {"b":3,"c":null} the result
// is b, c. New data that is not an object gives an empty list; old data that is not an object
// makes every new member count as changed. The names come back sorted.
std::vector<std::string> changed_field_names(const bj::value& old_data, const bj::value& new_data) {
  std::vector<std::string> out;
  const auto* next = new_data.if_object();
  if (!next) return out;
  const auto* before = old_data.if_object();
  for (const auto& member : *next) {
    const bj::value* old_value = before ? before->if_contains(member.key()) : nullptr;
    if (!old_value || *old_value != member.value()) out.emplace_back(member.key());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Compares a value's text with the target exactly, case and blanks included. The boolean true
// matches "true", and so does the string "true". Null, arrays and objects match no target, not
// even "null".
bool value_matches(const bj::value& value, std::string_view target) {
  if (value.is_string()) return value.get_string() == target;
  if (value.is_number()) return number_text(value) == target;
  if (value.is_bool()) return (value.get_bool() ? "true" : "false") == target;
  return false;
}

// Strings come out without quotes; booleans, arrays and objects come out as JSON text. A null
// gives "null", which keeps it apart from a field that was absent, shown as "(unset)" in messages.
std::string json_to_display(const bj::value& value) {
  if (value.is_null()) return "null";
  if (value.is_string()) return std::string(value.get_string());
  if (value.is_number()) return number_text(value);
  return platform::json::to_string(value);
}

// A null `old_value` pointer means the field was absent before, unlike a JSON null. Without a
// template, a rule named Done on field status reaching closed gets the subject "Done (status →
// closed)" and a body listing both values and the row id. With a template the subject is the
// rule's name alone, and "{field}: {old}, {new}" becomes "status: open, closed".
Message format_notification(const WatchRule& rule, const bj::value* old_value, const bj::value& new_value,
                            const Uuid& row_id) {
  const std::string old_text = old_value ? json_to_display(*old_value) : "(unset)";
  const std::string new_text = json_to_display(new_value);
  Message m;
  if (!rule.message_template) {
    m.subject = rule.name + " (" + rule.field_name + " \u2192 " + new_text + ")";
    m.body = "Rule '" + rule.name + "' triggered.\n\nField: " + rule.field_name + "\nOld value: " + old_text +
             "\nNew value: " + new_text + "\nRow id: " + row_id.str() + "\n";
    return m;
  }
  m.subject = rule.name;
  m.body = *rule.message_template;
  replace_all(m.body, "{name}", rule.name);
  replace_all(m.body, "{field}", rule.field_name);
  replace_all(m.body, "{old}", old_text);
  replace_all(m.body, "{new}", new_text);
  replace_all(m.body, "{row_id}", row_id.str());
  return m;
}

namespace {

// One outbox entry a rule fired, as notification_outbox stores it.
struct Fired {
  // Ids and texts are copied in rather than referenced, so an entry outlives the rules and row
  // data it was built from. An empty old_text means the field was absent before, and insert_fired
  // stores it as SQL NULL, not as "(unset)".
  Uuid rule_id;
  std::string field;
  std::string channel;
  Message message;
  Uuid row_id;
  std::optional<std::string> old_text;
  std::string new_text;
};

// The user's enabled rules of the type on any of `fields`. Throws pg::Error.
std::vector<WatchRule> rules_on(pg::Transaction& tx, const Uuid& user_id, const Uuid& entity_type_id,
                                const std::vector<std::string>& fields) {
  std::vector<WatchRule> rules;
  for (auto row : tx.exec("SELECT rule_id, user_id, name, enabled, entity_type_id, field_name, "
                          "target_value, channels, message_template, created_at, updated_at "
                          "FROM notification_watch_rules WHERE enabled = TRUE AND user_id = $1 "
                          "AND entity_type_id = $2 AND field_name = ANY($3)",
                          {pg::uuid(user_id), pg::uuid(entity_type_id), pg::text_array(fields)}))
    rules.push_back(WatchRule::from_row(row));
  return rules;
}

// The entries the rules fire for one row's change, one per channel of every rule whose field
// moved onto its target value; appended to `out`.
void fire(const std::vector<WatchRule>& rules, const Uuid& row_id, const bj::value& old_data,
          const bj::object& after, std::vector<Fired>& out) {
  const auto* before = old_data.if_object();
  for (const auto& rule : rules) {
    const bj::value* old_value = before ? before->if_contains(rule.field_name) : nullptr;
    const bj::value* new_value = after.if_contains(rule.field_name);
    // Both tests together make a rule fire on arrival only. With target "done", a change from
    // "open" to "done" fires, "done" to "done" does not, and "done" to "open" does not. A field
    // that was absent before and now holds "done" fires too.
    if (!new_value || !value_matches(*new_value, rule.target_value)) continue;
    if (old_value && value_matches(*old_value, rule.target_value)) continue;
    std::vector<std::string> channels;
    try {
      // Unreadable channels drop this one rule with a warning; the remaining rules still fire and
      // the caller's write is not failed for it.
      channels = channel_list(rule.channels);
    } catch (const std::exception& e) {
      platform::log::warn(kTarget, "[notify] rule {} has invalid channels json: {}", rule.rule_id.str(),
                          e.what());
      continue;
    }
    // Built once per rule and copied into each channel's entry, so all channels of a rule get the
    // same text. A rule with an empty channel list adds nothing.
    const auto message = format_notification(rule, old_value, *new_value, row_id);
    for (auto& channel : channels)
      out.push_back({rule.rule_id, rule.field_name, std::move(channel), message, row_id,
                     old_value ? std::optional<std::string>(json_to_display(*old_value)) : std::nullopt,
                     json_to_display(*new_value)});
  }
}

void insert_fired(pg::Transaction& tx, const Uuid& user_id, const Fired& f) {
  // The columns not named here, such as status, attempts and queued_at, take their defaults from
  // the table.
  tx.exec(
      "INSERT INTO notification_outbox (user_id, rule_id, channel, subject, body, "
      "triggering_row_id, triggering_field, triggering_old_value, triggering_new_value) "
      "VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9)",
      {pg::uuid(user_id), pg::uuid(f.rule_id), pg::text(f.channel), pg::text(f.message.subject),
       pg::text(f.message.body), pg::uuid(f.row_id), pg::text(f.field),
       f.old_text ? pg::text(*f.old_text) : pg::null(pg::oid::kText), pg::text(f.new_text)});
}

}  // namespace

// A null `new_data` queues nothing, as does a change that touches no field. The result is the
// number of entries inserted.
std::int64_t evaluate_and_enqueue(pg::Transaction& tx, const Uuid& user_id, const Uuid& entity_type_id,
                                  const Uuid& row_id, const bj::value& old_data, const bj::value* new_data) {
  if (!new_data) return 0;
  const auto changed = changed_field_names(old_data, *new_data);
  if (changed.empty()) return 0;
  std::vector<WatchRule> rules;
  try {
    // PostgreSQL refuses further statements in a transaction after an error. Rolling back to the
    // savepoint keeps `tx` usable, which the pool overload relies on when it commits after a
    // failure.
    tx.savepoint([&] { rules = rules_on(tx, user_id, entity_type_id, changed); });
  } catch (const pg::Error& e) {
    throw AppError::database(e);
  }
  std::vector<Fired> fired;
  // as_object cannot throw here: changed_field_names returns names only when the new data is an
  // object.
  fire(rules, row_id, old_data, new_data->as_object(), fired);
  std::int64_t queued = 0;
  for (const auto& f : fired) {
    try {
      // Each entry has its own savepoint, so if the third of three inserts fails, the first two
      // remain in `tx`. The error is still thrown, so the caller gets no count and decides by its
      // commit or rollback whether those two are kept.
      tx.savepoint([&] { insert_fired(tx, user_id, f); });
    } catch (const pg::Error& e) {
      throw AppError::database(e);
    }
    ++queued;
  }
  return queued;
}

// The form for many rows of one type: one query for the rules and one insert for all entries,
// however many rows changed. Unlike the single-row form it keeps no partial result. The data
// pointers of every change are dereferenced and must not be null.
std::int64_t evaluate_and_enqueue(pg::Transaction& tx, const Uuid& user_id, const Uuid& entity_type_id,
                                  const std::vector<WatchedChange>& changes) {
  // The union of changed names over all rows, without duplicates: rows changing {status} and
  // {price, status} ask for the rules on price and status once. `changed` keeps the names per row,
  // at the same index as `changes`.
  std::set<std::string> names;
  std::vector<std::vector<std::string>> changed(changes.size());
  for (std::size_t i = 0; i < changes.size(); ++i) {
    changed[i] = changed_field_names(*changes[i].old_data, *changes[i].new_data);
    names.insert(changed[i].begin(), changed[i].end());
  }
  if (names.empty()) return 0;
  std::vector<Fired> fired;
  try {
    // One savepoint for the whole list: a failure queues none of it and leaves `tx` usable.
    tx.savepoint([&] {
      const auto rules = rules_on(tx, user_id, entity_type_id, {names.begin(), names.end()});
      if (rules.empty()) return;
      for (std::size_t i = 0; i < changes.size(); ++i) {
        // A row without changed fields can fire nothing, so it is passed over before its rules are
        // picked.
        if (changed[i].empty() || !changes[i].new_data->is_object()) continue;
        // The loaded rules cover the changed fields of all rows, so each row is given just those
        // on its own changed fields.
        std::vector<WatchRule> moved;
        for (const auto& rule : rules)
          if (std::find(changed[i].begin(), changed[i].end(), rule.field_name) != changed[i].end())
            moved.push_back(rule);
        fire(moved, changes[i].row_id, *changes[i].old_data, changes[i].new_data->as_object(), fired);
      }
      if (fired.empty()) return;
      // All entries travel as one jsonb parameter, so the statement and its parameter count stay
      // the same for any number of entries. jsonb_to_recordset turns the members back into typed
      // columns: the id texts become uuid and a JSON null in "old" becomes SQL NULL. The member
      // names must equal the column names in the AS list, or the column would be NULL.
      bj::array entries;
      for (const auto& f : fired)
        entries.push_back(bj::object{{"rule_id", f.rule_id.str()},
                                     {"channel", f.channel},
                                     {"subject", f.message.subject},
                                     {"body", f.message.body},
                                     {"row_id", f.row_id.str()},
                                     {"field", f.field},
                                     {"old", f.old_text ? bj::value(*f.old_text) : bj::value(nullptr)},
                                     {"new", f.new_text}});
      tx.exec(
          "INSERT INTO notification_outbox (user_id, rule_id, channel, subject, body, triggering_row_id, "
          "triggering_field, triggering_old_value, triggering_new_value) SELECT $1, e.rule_id, e.channel, "
          "e.subject, e.body, e.row_id, e.field, e.old, e.new FROM jsonb_to_recordset($2) AS e(rule_id uuid, "
          "channel text, subject text, body text, row_id uuid, field text, old text, new text)",
          {pg::uuid(user_id), pg::jsonb(bj::serialize(entries))});
    });
  } catch (const pg::Error& e) {
    throw AppError::database(e);
  }
  // Reached only when the savepoint succeeded, so the size equals the number of rows inserted. It
  // is 0 when no rule was loaded or none fired.
  return static_cast<std::int64_t>(fired.size());
}

// Runs the single-row form in a transaction of its own, for callers that have none open.
std::int64_t evaluate_and_enqueue(pg::Pool& pool, const Uuid& user_id, const Uuid& entity_type_id,
                                  const Uuid& row_id, const bj::value& old_data, const bj::value* new_data) {
  auto tx = pool.begin();
  std::int64_t queued = 0;
  try {
    queued = evaluate_and_enqueue(tx, user_id, entity_type_id, row_id, old_data, new_data);
  } catch (...) {
    tx.commit();  // the entries queued before the failure stay
    throw;
  }
  tx.commit();
  return queued;
}

// Names are compared exactly, so "Gmail" is refused. The first unknown name ends the check and is
// the one reported; a name given twice passes.
void validate_channels(const std::vector<std::string>& channels) {
  if (channels.empty()) throw AppError::bad_request("At least one channel is required");
  for (const auto& channel : channels)
    if (channel != "gmail" && channel != "telegram")
      throw AppError::bad_request("Unknown channel: " + channel + ". Allowed: gmail, telegram");
}

WatchRule create_rule(pg::Pool& pool, const Uuid& user_id, const CreateWatchRuleReq& req) {
  // Trimming serves the test only: the name and field name are stored as given. The target value
  // is tested for emptiness without trimming, in line with value_matches, which compares it
  // exactly.
  if (platform::text::trim(req.name).empty()) throw AppError::bad_request("name is required");
  if (platform::text::trim(req.field_name).empty()) throw AppError::bad_request("field_name is required");
  if (req.target_value.empty()) throw AppError::bad_request("target_value is required");
  validate_channels(req.channels);
  const std::string channels = channels_json(req.channels);
  std::optional<pg::Row> row;
  try {
    // The type must be the caller's or no one's: one statement checks and inserts.
    row = pool.exec(
                  "INSERT INTO notification_watch_rules (user_id, name, enabled, entity_type_id, field_name, "
                  "target_value, channels, message_template) SELECT $1, $2, $3, $4, $5, $6, $7, $8 "
                  "WHERE NOT EXISTS (SELECT 1 FROM custom_entity_types WHERE entity_type_id = $4 "
                  "AND user_id <> $1) RETURNING " +
                      std::string(kRuleColumns),
                  {pg::uuid(user_id), pg::text(req.name), pg::boolean(req.enabled.value_or(true)),
                   pg::uuid(req.entity_type_id), pg::text(req.field_name), pg::text(req.target_value),
                   pg::jsonb(channels), pg::text(req.message_template)})
              .maybe_one();
  } catch (const pg::Error& e) {
    throw AppError::database(e);
  }
  // The insert returns no row just when the type belongs to another user; a rule that was inserted
  // comes back through RETURNING.
  if (!row) throw AppError::not_found("not found");
  return WatchRule::from_row(*row);
}

WatchRule get_rule(pg::Pool& pool, const Uuid& user_id, const Uuid& rule_id) {
  std::optional<pg::Row> row;
  try {
    row = pool.exec("SELECT " + std::string(kRuleColumns) +
                        " FROM notification_watch_rules WHERE rule_id = $1 AND user_id = $2",
                    {pg::uuid(rule_id), pg::uuid(user_id)})
              .maybe_one();
  } catch (const pg::Error& e) {
    throw AppError::database(e);
  }
  // Another user's rule and a rule that does not exist give the same error, because the query
  // filters by both ids.
  if (!row) throw AppError::not_found("not found");
  return WatchRule::from_row(*row);
}

// Merges the request into the stored rule: a field the request leaves out keeps its value, so a
// request with only enabled = false changes nothing else. Reading, checking and writing share one
// transaction, and the checks come before the write.
WatchRule update_rule(pg::Pool& pool, const Uuid& user_id, const Uuid& rule_id,
                      const UpdateWatchRuleReq& req) {
  try {
    auto tx = pool.begin();
    // Locked until the write, so two updates merge one after the other.
    auto current =
        tx.exec("SELECT " + std::string(kRuleColumns) +
                    " FROM notification_watch_rules WHERE rule_id = $1 AND user_id = $2 FOR UPDATE",
                {pg::uuid(rule_id), pg::uuid(user_id)})
            .maybe_one();
    if (!current) throw AppError::not_found("not found");
    WatchRule rule = WatchRule::from_row(*current);
    // The stored channels are written back as they are when the request names none; only newly
    // given ones are validated.
    std::string channels = platform::json::to_string(rule.channels);
    if (req.channels) {
      validate_channels(*req.channels);
      channels = channels_json(*req.channels);
    }
    if (req.entity_type_id && foreign_type(tx, user_id, *req.entity_type_id))
      throw AppError::not_found("not found");
    if (req.name) rule.name = *req.name;
    if (req.enabled) rule.enabled = *req.enabled;
    if (req.entity_type_id) rule.entity_type_id = *req.entity_type_id;
    if (req.field_name) rule.field_name = *req.field_name;
    if (req.target_value) rule.target_value = *req.target_value;
    if (req.message_template) rule.message_template = *req.message_template;
    // Writes every editable column, changed or not, from the merged rule. one() can expect a row
    // because the lock taken above keeps the rule from being deleted or changed in between.
    auto row = tx.exec(
                     "UPDATE notification_watch_rules SET name = $3, enabled = $4, entity_type_id = $5, "
                     "field_name = $6, target_value = $7, channels = $8, message_template = $9 "
                     "WHERE rule_id = $1 AND user_id = $2 RETURNING " +
                         std::string(kRuleColumns),
                     {pg::uuid(rule_id), pg::uuid(user_id), pg::text(rule.name), pg::boolean(rule.enabled),
                      pg::uuid(rule.entity_type_id), pg::text(rule.field_name), pg::text(rule.target_value),
                      pg::jsonb(channels), pg::text(rule.message_template)})
                   .one();
    auto stored = WatchRule::from_row(row);
    tx.commit();
    return stored;
  } catch (const pg::Error& e) {
    throw AppError::database(e);
  }
}

void delete_rule(pg::Pool& pool, const Uuid& user_id, const Uuid& rule_id) {
  std::int64_t deleted = 0;
  try {
    deleted = pool.exec("DELETE FROM notification_watch_rules WHERE rule_id = $1 AND user_id = $2",
                        {pg::uuid(rule_id), pg::uuid(user_id)})
                  .rows_affected();
  } catch (const pg::Error& e) {
    throw AppError::database(e);
  }
  // Zero deleted rows means the id is unknown or belongs to another user; a second delete of the
  // same rule ends here too.
  if (deleted == 0) throw AppError::not_found("not found");
}

// Newest rules first, each with its type's name and whether the watched field is still defined.
// When a type's field status is renamed to state, a rule on status stays listed with field_exists
// false. The CASE is needed because jsonb_array_elements fails on anything but an array; a field
// list of another shape, or NULL, counts as having no fields.
std::vector<WatchRuleListItem> list_rules(pg::Pool& pool, const Uuid& user_id) {
  std::vector<WatchRuleListItem> out;
  try {
    for (auto row :
         pool.exec("SELECT r.rule_id, r.user_id, r.name, r.enabled, r.entity_type_id, r.field_name, "
                   "r.target_value, "
                   "r.channels, r.message_template, r.created_at, r.updated_at, t.name AS entity_type_name, "
                   "EXISTS (SELECT 1 FROM jsonb_array_elements(CASE jsonb_typeof(t.field_definitions) "
                   "WHEN 'array' THEN t.field_definitions ELSE '[]'::jsonb END) AS f "
                   "WHERE f ->> 'name' = r.field_name) AS field_exists "
                   "FROM notification_watch_rules r JOIN custom_entity_types t ON t.entity_type_id = "
                   "r.entity_type_id "
                   "WHERE r.user_id = $1 ORDER BY r.created_at DESC",
                   {pg::uuid(user_id)})) {
      const auto rule = WatchRule::from_row(row);
      // The values are matched to WatchRuleListItem's members by position, so their order here
      // must follow its declaration.
      out.push_back({rule.rule_id, rule.user_id, rule.name, rule.enabled, rule.entity_type_id,
                     rule.field_name, rule.target_value, rule.channels, rule.message_template,
                     rule.created_at, rule.updated_at, row.get<bool>("field_exists"),
                     row.get<std::string>("entity_type_name")});
    }
  } catch (const pg::Error& e) {
    throw AppError::database(e);
  }
  return out;
}

// Queues a sample entry for each of the rule's channels without looking at any row, and also for a
// disabled rule. A rule that is not the user's ends in get_rule's not found error. The target
// value stands in as the new value, while the row id and old value are not set. Returns the number
// of entries queued.
std::int64_t enqueue_test(pg::Pool& pool, const Uuid& user_id, const Uuid& rule_id) {
  const auto rule = get_rule(pool, user_id, rule_id);
  std::vector<std::string> channels;
  try {
    channels = channel_list(rule.channels);
  } catch (const std::exception& e) {
    throw AppError::internal(std::string("invalid channels json: ") + e.what());
  }
  const std::string subject = "[Test] " + rule.name;
  const std::string body = "This is a test notification for rule '" + rule.name +
                           "'.\n\nField: " + rule.field_name + "\nTarget value: " + rule.target_value +
                           "\n\nIf this rule were triggered by a real row update, you would receive a "
                           "similar message.";
  try {
    // All the channels' items or none: one statement, in the list's order.
    return pool
        .exec(
            "INSERT INTO notification_outbox (user_id, rule_id, channel, subject, body, triggering_field, "
            "triggering_new_value) SELECT $1, $2, c.channel, $4, $5, $6, $7 "
            "FROM unnest($3::text[]) WITH ORDINALITY AS c (channel, n) ORDER BY c.n",
            {pg::uuid(user_id), pg::uuid(rule_id), pg::text_array(channels), pg::text(subject),
             pg::text(body), pg::text(rule.field_name), pg::text(rule.target_value)})
        .rows_affected();
  } catch (const pg::Error& e) {
    throw AppError::database(e);
  }
}

std::vector<OutboxItem> list_history(pg::Pool& pool, const Uuid& user_id, std::int64_t limit) {
  // A limit of 0 or below becomes 1 and 1000 becomes 500. This also keeps a negative number from
  // reaching LIMIT, which PostgreSQL rejects.
  limit = std::clamp<std::int64_t>(limit, 1, 500);
  std::vector<OutboxItem> out;
  try {
    for (auto row :
         pool.exec("SELECT " + std::string(kOutboxColumns) +
                       " FROM notification_outbox WHERE user_id = $1 ORDER BY queued_at DESC LIMIT $2",
                   {pg::uuid(user_id), pg::int8(limit)}))
      out.push_back(outbox_from_row(row));
  } catch (const pg::Error& e) {
    throw AppError::database(e);
  }
  return out;
}

}  // namespace zarvo_backend::services::notification_service
