#include "services/rows/notification_service.hpp"

#include <algorithm>
#include <charconv>

#include <boost/json/object.hpp>

#include "error.hpp"
#include "platform/json.hpp"
#include "platform/log.hpp"

namespace zarvo_backend::services::notification_service {

namespace pg = platform::pg;
namespace bj = boost::json;
using error::AppError;
using platform::Uuid;

namespace {

constexpr std::string_view kTarget = "zarvo_backend::services::notification_service";

// A JSON number as JSON writes it: integers plainly, other numbers in their shortest form with
// a fraction ("5.5", "5.0").
std::string number_text(const bj::value& v) {
  if (v.is_int64()) return std::to_string(v.get_int64());
  if (v.is_uint64()) return std::to_string(v.get_uint64());
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v.get_double());
  std::string out(buf, end);
  if (out.find_first_of(".eEn") == std::string::npos) out += ".0";
  return out;
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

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
  r.channels = platform::json::parse_value(row.get<std::string>("channels"));
  r.message_template = row.get<std::optional<std::string>>("message_template");
  r.created_at = row.get<pg::Timestamp>("created_at");
  r.updated_at = row.get<pg::Timestamp>("updated_at");
  return r;
}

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

bool value_matches(const bj::value& value, std::string_view target) {
  if (value.is_string()) return value.get_string() == target;
  if (value.is_number()) return number_text(value) == target;
  if (value.is_bool()) return (value.get_bool() ? "true" : "false") == target;
  return false;
}

std::string json_to_display(const bj::value& value) {
  if (value.is_null()) return "null";
  if (value.is_string()) return std::string(value.get_string());
  if (value.is_number()) return number_text(value);
  return platform::json::to_string(value);
}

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

std::int64_t evaluate_and_enqueue(pg::Transaction& tx, const Uuid& user_id, const Uuid& entity_type_id,
                                  const Uuid& row_id, const bj::value& old_data, const bj::value* new_data) {
  if (!new_data) return 0;
  const auto changed = changed_field_names(old_data, *new_data);
  if (changed.empty()) return 0;
  std::vector<WatchRule> rules;
  try {
    tx.savepoint([&] {
      for (auto row : tx.exec("SELECT rule_id, user_id, name, enabled, entity_type_id, field_name, "
                              "target_value, channels, message_template, created_at, updated_at "
                              "FROM notification_watch_rules WHERE enabled = TRUE AND user_id = $1 "
                              "AND entity_type_id = $2 AND field_name = ANY($3)",
                              {pg::uuid(user_id), pg::uuid(entity_type_id), pg::text_array(changed)}))
        rules.push_back(WatchRule::from_row(row));
    });
  } catch (const pg::Error& e) {
    throw AppError::database(e);
  }
  const auto* before = old_data.if_object();
  const auto& after = new_data->as_object();
  std::int64_t queued = 0;
  for (const auto& rule : rules) {
    const bj::value* old_value = before ? before->if_contains(rule.field_name) : nullptr;
    const bj::value* new_value = after.if_contains(rule.field_name);
    if (!new_value || !value_matches(*new_value, rule.target_value)) continue;
    if (old_value && value_matches(*old_value, rule.target_value)) continue;
    std::vector<std::string> channels;
    try {
      channels = channel_list(rule.channels);
    } catch (const std::exception& e) {
      platform::log::warn(kTarget, "[notify] rule {} has invalid channels json: {}", rule.rule_id.str(),
                          e.what());
      continue;
    }
    const auto message = format_notification(rule, old_value, *new_value, row_id);
    for (const auto& channel : channels) {
      try {
        tx.savepoint([&] {
          tx.exec(
              "INSERT INTO notification_outbox (user_id, rule_id, channel, subject, body, "
              "triggering_row_id, triggering_field, triggering_old_value, triggering_new_value) "
              "VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9)",
              {pg::uuid(user_id), pg::uuid(rule.rule_id), pg::text(channel), pg::text(message.subject),
               pg::text(message.body), pg::uuid(row_id), pg::text(rule.field_name),
               old_value ? pg::text(json_to_display(*old_value)) : pg::null(pg::oid::kText),
               pg::text(json_to_display(*new_value))});
        });
      } catch (const pg::Error& e) {
        throw AppError::database(e);
      }
      ++queued;
    }
  }
  return queued;
}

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

}  // namespace zarvo_backend::services::notification_service
