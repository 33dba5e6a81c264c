/*
 * Keeps a user's prompt templates in the prompt_templates table and fills a prompt's placeholders
 * from named JSON rows. Get and create each have a pool and a connection form that forward to one
 * function template, so both run the same SQL. Reads, updates and deletes match on user_id, so
 * another user's template looks the same as a missing one. Filling a prompt needs no database:
 * resolve_prompt scans the text, placeholder_at finds the bounds of a placeholder and member_text
 * turns the value into text.
 */
#include "services/templates/template_service.hpp"

#include <cctype>
#include <optional>

#include <boost/json/serialize.hpp>

#include "error.hpp"
#include "services/rows/entity_row_validation.hpp"

namespace zarvo_backend::services::template_service {

namespace pg = platform::pg;
using error::AppError;
using platform::Uuid;

namespace {

// Shared by the SELECTs and the RETURNING clauses, so PromptTemplate::from_row meets the same
// columns whichever statement made the row.
constexpr std::string_view kColumns =
    "template_id, user_id, name, description, prompt_text, input_entity_type_ids, output_entity_type_id, "
    "output_field_mappings, created_at, updated_at";

bool is_word_byte(unsigned char c) {
  // Bytes of multi-byte UTF-8 characters count as word characters (letters of other scripts).
  return std::isalnum(c) != 0 || c == '_' || c >= 0x80;
}

// The end of the placeholder starting at `at` ("{{" there) and its name and field; none when no
// placeholder starts there.
struct Placeholder {
  std::size_t end = 0;
  // Both views point into the scanned text and are valid only as long as it is.
  std::string_view name;
  std::string_view field;
};

std::optional<Placeholder> placeholder_at(std::string_view text, std::size_t at) {
  // In "{{a.b}}" at 0 the name starts at 2, the dot is at 3, the field ends at 5 and the
  // placeholder at 7.
  std::size_t name_start = at + 2;
  // The shortest name: each "." after at least one character is tried in turn.
  for (std::size_t dot = name_start + 1; dot < text.size(); ++dot) {
    // Tests the byte before the dot position, so once a dot is reached the whole name is known to
    // hold no line feed.
    if (text[dot - 1] == '\n') return std::nullopt;
    if (text[dot] != '.') continue;
    std::size_t field_end = dot + 1;
    while (field_end < text.size() && is_word_byte(static_cast<unsigned char>(text[field_end]))) ++field_end;
    // A dot without a field and closing braces after it belongs to the name: "{{a.b.c}}" fails at
    // the first dot, and the second gives name "a.b" and field "c".
    if (field_end > dot + 1 && text.substr(field_end, 2) == "}}")
      return Placeholder{field_end + 2, text.substr(name_start, dot - name_start),
                         text.substr(dot + 1, field_end - dot - 1)};
  }
  return std::nullopt;
}

std::optional<std::string> member_text(const models::orchestration::NamedInputs& inputs,
                                       std::string_view name, std::string_view field) {
  auto it = inputs.find(name);
  if (it == inputs.end() || !it->second.is_object()) return std::nullopt;
  const auto* value = it->second.as_object().if_contains(field);
  // No value makes resolve_prompt leave the placeholder in the text, while a member that is
  // present but null is replaced by nothing.
  if (!value) return std::nullopt;
  if (value->is_null()) return std::string();
  if (value->is_string()) return std::string(value->as_string());
  // Boost.JSON's serializer writes doubles in exponent form, 1.5 as 1.5E0, so they take their own
  // path.
  if (value->is_double()) return entity_row_service::plain_number(value->get_double());
  return boost::json::serialize(*value);
}

}  // namespace

// `copied` marks how far the text has been dealt with and `at` where the search stands. For "Hi
// {{A.b}}!" with the value "x", the placeholder spans 3 to 10: "Hi " and "x" are appended, then
// "!" after the loop. Inserted values are not scanned, so braces in a row's data stay as they are.
std::string resolve_prompt(std::string_view text, const models::orchestration::NamedInputs& inputs) {
  std::string out;
  out.reserve(text.size());
  std::size_t copied = 0;
  std::size_t at = 0;
  while ((at = text.find("{{", at)) != std::string_view::npos) {
    auto found = placeholder_at(text, at);
    if (!found) {
      ++at;
      continue;
    }
    if (auto value = member_text(inputs, found->name, found->field)) {
      out.append(text.substr(copied, at - copied));
      out += *value;
      copied = found->end;
    }
    // When no value was found, `copied` has not moved, so the placeholder's own text goes out with
    // the next piece.
    at = found->end;
  }
  out.append(text.substr(copied));
  return out;
}

namespace {

template <class Db>
PromptTemplate read_template(Db& db, const Uuid& template_id, const Uuid& user_id) {
  std::optional<pg::Row> row;
  try {
    row = db.exec("SELECT " + std::string(kColumns) +
                      " FROM prompt_templates WHERE template_id = $1 AND user_id = $2",
                  {pg::uuid(template_id), pg::uuid(user_id)})
              .maybe_one();
  } catch (const pg::Error& e) {
    throw AppError::database(e);
  }
  if (!row) throw AppError::not_found("not found");
  return PromptTemplate::from_row(*row);
}

}  // namespace

PromptTemplate get_template(pg::Pool& pool, const Uuid& template_id, const Uuid& user_id) {
  return read_template(pool, template_id, user_id);
}

PromptTemplate get_template(pg::Connection& conn, const Uuid& template_id, const Uuid& user_id) {
  return read_template(conn, template_id, user_id);
}

std::vector<PromptTemplate> list_templates(pg::Pool& pool, const Uuid& user_id) {
  try {
    std::vector<PromptTemplate> out;
    for (auto row : pool.exec(
             "SELECT " + std::string(kColumns) + " FROM prompt_templates WHERE user_id = $1 ORDER BY name",
             {pg::uuid(user_id)}))
      out.push_back(PromptTemplate::from_row(row));
    return out;
  } catch (const pg::Error& e) {
    throw AppError::database(e);
  }
}

namespace {

template <class Db>
PromptTemplate insert_template(Db& db, const Uuid& user_id, const CreateTemplateRequest& request) {
  namespace models = zarvo_backend::models::orchestration;
  try {
    // RETURNING brings back the columns the insert does not set, such as template_id and the
    // timestamps, without a second read.
    return PromptTemplate::from_row(
        db.exec("INSERT INTO prompt_templates (user_id, name, description, prompt_text, "
                "input_entity_type_ids, "
                "output_entity_type_id, output_field_mappings) VALUES ($1, $2, $3, $4, $5, $6, $7) "
                "RETURNING " +
                    std::string(kColumns),
                {pg::uuid(user_id), pg::text(request.name), pg::text(request.description),
                 pg::text(request.prompt_text),
                 pg::jsonb(boost::json::serialize(
                     models::stored_input_entity_type_ids(request.input_entity_type_ids))),
                 pg::uuid(request.output_entity_type_id),
                 pg::jsonb(boost::json::serialize(
                     models::stored_output_field_mappings(request.output_field_mappings)))})
            .one());
  } catch (const pg::Error& e) {
    throw AppError::database(e);
  }
}

}  // namespace

PromptTemplate create_template(pg::Pool& pool, const Uuid& user_id, const CreateTemplateRequest& request) {
  return insert_template(pool, user_id, request);
}

PromptTemplate create_template(pg::Connection& conn, const Uuid& user_id,
                               const CreateTemplateRequest& request) {
  return insert_template(conn, user_id, request);
}

PromptTemplate update_template(pg::Pool& pool, const Uuid& template_id, const Uuid& user_id,
                               const models::orchestration::UpdateTemplateRequest& request) {
  namespace models = zarvo_backend::models::orchestration;
  // An absent value becomes a NULL typed as jsonb, for which COALESCE picks the column's current
  // value.
  auto json_or_null = [](const std::optional<boost::json::value>& v) {
    return v ? pg::jsonb(boost::json::serialize(*v)) : pg::null(pg::oid::kJsonb);
  };
  std::optional<boost::json::value> inputs;
  // The check must stay: an absent list would be stored as an empty array, which is not NULL and
  // would overwrite the saved list.
  if (request.input_entity_type_ids)
    inputs = models::stored_input_entity_type_ids(request.input_entity_type_ids);
  std::optional<boost::json::value> mappings;
  if (request.output_field_mappings)
    mappings = models::stored_output_field_mappings(request.output_field_mappings);
  std::optional<pg::Row> row;
  try {
    // With only a name given, $4 to $8 are NULL and their columns keep their values. For the same
    // reason this statement cannot set a column back to NULL.
    row = pool.exec(
                  "UPDATE prompt_templates SET name = COALESCE($3, name), "
                  "description = COALESCE($4, description), prompt_text = COALESCE($5, prompt_text), "
                  "input_entity_type_ids = COALESCE($6, input_entity_type_ids), "
                  "output_entity_type_id = COALESCE($7, output_entity_type_id), "
                  "output_field_mappings = COALESCE($8, output_field_mappings) "
                  "WHERE template_id = $1 AND user_id = $2 RETURNING " +
                      std::string(kColumns),
                  {pg::uuid(template_id), pg::uuid(user_id), pg::text(request.name),
                   pg::text(request.description), pg::text(request.prompt_text), json_or_null(inputs),
                   pg::uuid(request.output_entity_type_id), json_or_null(mappings)})
              .maybe_one();
  } catch (const pg::Error& e) {
    throw AppError::database(e);
  }
  if (!row) throw AppError::not_found("not found");
  return PromptTemplate::from_row(*row);
}

void delete_template(pg::Pool& pool, const Uuid& template_id, const Uuid& user_id) {
  std::int64_t deleted = 0;
  try {
    deleted = pool.exec("DELETE FROM prompt_templates WHERE template_id = $1 AND user_id = $2",
                        {pg::uuid(template_id), pg::uuid(user_id)})
                  .rows_affected();
  } catch (const pg::Error& e) {
    throw AppError::database(e);
  }
  // A DELETE that matches nothing still succeeds in SQL, so only the row count shows that the
  // template was missing.
  if (deleted == 0) throw AppError::not_found("not found");
}

}  // namespace zarvo_backend::services::template_service
