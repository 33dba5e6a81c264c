// The export and the import of seeds.

#include "services/sync/seed_service.hpp"

#include <algorithm>
#include <functional>
#include <limits>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/string.hpp>

#include "error.hpp"
#include "services/entities/custom_field_type_service.hpp"
#include "services/entities/entity_group_service.hpp"
#include "services/entities/entity_relationship_service.hpp"
#include "services/entities/entity_type_service.hpp"
#include "services/rows/entity_row_service.hpp"

namespace zarvo_backend::services::seed_service {

namespace bj = boost::json;
namespace pg = platform::pg;
using error::AppError;
using platform::Uuid;

namespace {

// Handed to the row service with the creates, updates and deletes of an import, as the source of
// the write.
constexpr std::string_view kRowSource = "seed";
// The em dash of the merge warnings, with a blank on each side.
constexpr std::string_view kDash = " \xE2\x80\x94 ";

// Database errors leave this code as AppError, the kind its callers handle; the helpers that run
// SQL below do the same conversion.
pg::Transaction begin(pg::Pool& pool) {
  try {
    return pool.begin();
  } catch (const pg::Error& e) {
    throw AppError::database(e);
  }
}

void run(pg::Transaction& tx, std::string_view sql, std::initializer_list<pg::Param> params = {}) {
  try {
    tx.exec(sql, params);
  } catch (const pg::Error& e) {
    throw AppError::database(e);
  }
}

// ---- Export ------------------------------------------------------------------------------------

std::vector<SeedRelationship> exported_relationships(pg::Transaction& tx, const Uuid& user_id,
                                                     const std::unordered_map<Uuid, std::string>& names,
                                                     const std::unordered_set<std::string>& exported) {
  std::vector<SeedRelationship> out;
  try {
    for (auto row :
         tx.exec("SELECT source_entity_type_id, target_entity_type_id, relationship_type, name, "
                 "foreign_key_field, parent_side FROM custom_entity_relationships WHERE user_id = $1 "
                 "ORDER BY created_at DESC",
                 {pg::uuid(user_id)})) {
      // Relationships are written by type name, so both ends must be known and exported. One that
      // leads to a type outside the selection is left out, since the import could not count on
      // finding that end.
      const auto source = names.find(row.get<Uuid>(0));
      const auto target = names.find(row.get<Uuid>(1));
      if (source == names.end() || target == names.end()) continue;
      if (!exported.contains(source->second) || !exported.contains(target->second)) continue;
      out.push_back({source->second, target->second, row.get<std::string>(2), row.get<std::string>(3),
                     row.get<std::optional<std::string>>(4), row.get<std::optional<std::string>>(5)});
    }
  } catch (const pg::Error& e) {
    throw AppError::database(e);
  }
  return out;
}

std::optional<SeedCustomFieldType> own_custom_field_type(pg::Transaction& tx, const Uuid& user_id,
                                                         const Uuid& type_id) {
  // Nullopt leaves the type out of the seed without failing the export: that covers an id that is
  // gone, one of another user, a failed statement and a system type. The field definitions still
  // carry the id in these cases, and the import keeps ids it has no mapping for.
  try {
    // A savepoint keeps the export's transaction usable when the statement fails.
    return tx.savepoint([&]() -> std::optional<SeedCustomFieldType> {
      auto row = tx.exec(
                       "SELECT name, description, base_type, validation_rules, display_config, is_system "
                       "FROM custom_field_types WHERE type_id = $1 AND (user_id = $2 OR is_system = true)",
                       {pg::uuid(type_id), pg::uuid(user_id)})
                     .maybe_one();
      if (!row || row->get<bool>(5)) return std::nullopt;
      SeedCustomFieldType t;
      t.name = row->get<std::string>(0);
      t.description = row->get<std::optional<std::string>>(1);
      t.base_type = row->get<std::string>(2);
      t.validation_rules = platform::json::parse_value(row->raw(3));
      t.display_config = platform::json::parse_value(row->raw(4));
      t.source_id = type_id;
      return t;
    });
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// ---- Import ------------------------------------------------------------------------------------

std::optional<Uuid> uuid_member(const bj::object& o, std::string_view key) {
  // Missing, not a string and not a readable id are treated alike, so the callers leave such a
  // member as it is.
  const auto* v = o.if_contains(key);
  if (!v || !v->is_string()) return std::nullopt;
  return parse_uuid_text(v->get_string());
}

// The seed's field definitions with the source ids of referenced types and custom field types
// replaced by the local ones; ids the maps lack stay.
bj::value map_field_definitions(const bj::value& definitions, const std::unordered_map<Uuid, Uuid>& types,
                                const std::unordered_map<Uuid, Uuid>& custom_types) {
  // Works on a copy, so the seed stays as it was read; a value that is not an array comes back
  // unchanged.
  bj::value out = definitions;
  auto* array = out.if_array();
  if (!array) return out;
  for (auto& element : *array) {
    auto* object = element.if_object();
    if (!object) continue;
    // Each key has its own map because type ids and custom field type ids are separate sets. With
    // A mapped to B in `types`, a field holding reference_entity_type_id A comes out holding B,
    // while a custom_type_id of A would be looked up in the other map.
    for (auto [key, map] : {std::pair{std::string_view("reference_entity_type_id"), &types},
                            std::pair{std::string_view("custom_type_id"), &custom_types}}) {
      const auto id = uuid_member(*object, key);
      if (!id) continue;
      const auto local = map->find(*id);
      if (local != map->end()) (*object)[key] = local->second.str();
    }
  }
  return out;
}

// The local type ids that the field definitions reference.
std::vector<Uuid> referenced_types(const bj::value& definitions) {
  std::vector<Uuid> out;
  for (const auto& f : parse_field_defs(definitions))
    if (f.reference_entity_type_id) out.push_back(*f.reference_entity_type_id);
  return out;
}

// `sql` must take the id as its only parameter. Just the presence of a row counts, and whether the
// search is limited to one user is up to the statement.
bool id_taken(pg::Transaction& tx, std::string_view sql, const Uuid& id) {
  try {
    return !tx.exec(sql, {pg::uuid(id)}).empty();
  } catch (const pg::Error& e) {
    throw AppError::database(e);
  }
}

// The row ids the caller's type holds.
std::unordered_set<Uuid> stored_row_ids(pg::Transaction& tx, const Uuid& user_id,
                                        const CustomEntityType& type) {
  std::unordered_set<Uuid> out;
  try {
    // A type with a table of its own keeps its rows there; the others share custom_entity_rows and
    // are told apart by the type id. The table name is quoted into the text because an identifier
    // cannot be bound as a parameter.
    const auto result =
        type.table_name
            ? tx.exec("SELECT row_id FROM " + pg::quote_ident(*type.table_name) + " WHERE user_id = $1",
                      {pg::uuid(user_id)})
            : tx.exec("SELECT row_id FROM custom_entity_rows WHERE entity_type_id = $1 AND user_id = $2",
                      {pg::uuid(type.entity_type_id), pg::uuid(user_id)});
    for (auto row : result) out.insert(row.get<Uuid>(0));
  } catch (const pg::Error& e) {
    throw AppError::database(e);
  }
  return out;
}

// Where references of imported rows land: the seed's rows placed so far by source id, and the
// rows each referenced type held, read once.
class ReferenceResolver {
 public:
  // Keeps references to the transaction and the user id, so both must outlive the resolver.
  ReferenceResolver(pg::Transaction& tx, const Uuid& user_id) : tx_(tx), user_id_(user_id) {}

  // Makes an empty map on first use. The reference stays good while maps for other types are
  // added, because unordered_map does not move its elements; the import relies on this when it
  // fills one map while looking into others.
  RowIdMap& placed(const Uuid& type_id) { return placed_[type_id]; }
  // The seed rows of the type about to be imported: references to them are placed with them
  // (place_self_references), not here.
  void expect(const Uuid& type_id, const std::vector<Uuid>& source_ids) {
    // Holds one type at a time, so each call replaces the last. It has to come before resolve for
    // the type's rows, or references among these rows would be judged before the rows have their
    // places.
    pending_ = {type_id, std::unordered_set<Uuid>(source_ids.begin(), source_ids.end())};
  }
  // Called once the type's rows are written. From then on references to them are answered from the
  // placed ids.
  void settle() { pending_ = {}; }
  // The type's rows changed: read them again when next asked.
  void forget(const Uuid& type_id) { stored_.erase(type_id); }
  // Counts references, not rows: a value set to null and an element dropped from an array each add
  // one.
  std::uint64_t nulled() const { return nulled_; }

  // The row's references onto local rows: a source id the import placed becomes the row it went
  // to, an id the target type holds stays, any other becomes null (from an array it is dropped).
  void resolve(bj::value& data, const std::vector<FieldDefinition>& fields) {
    // Only strings and arrays are looked at, so null, numbers and other values stay. In an array
    // the elements that are not strings are kept too, and the order of what remains does not
    // change.
    auto* object = data.if_object();
    if (!object) return;
    for (const auto& f : fields) {
      if (!f.reference_entity_type_id) continue;
      auto* v = object->if_contains(f.name);
      if (!v) continue;
      if (v->is_string()) {
        auto mapped = map_one(*f.reference_entity_type_id, v->get_string());
        if (mapped)
          *v = bj::string(*mapped);
        else
          *v = nullptr;
      } else if (auto* array = v->if_array()) {
        bj::array kept;
        for (const auto& element : *array) {
          if (!element.is_string()) {
            kept.push_back(element);
            continue;
          }
          if (auto mapped = map_one(*f.reference_entity_type_id, element.get_string()))
            kept.push_back(bj::string(*mapped));
        }
        *array = std::move(kept);
      }
    }
  }

 private:
  // The order of the checks matters. Rows still being imported come first, as their final ids are
  // not known yet. Placed ids come before stored ones because a stored row may hold a seed row's
  // id with other content: the seed row then went to a new id, and the reference must follow it
  // there instead of pointing at the stored row.
  std::optional<std::string> map_one(const Uuid& type_id, std::string_view text) {
    const auto id = parse_uuid_text(text);
    if (!id) return std::string(text);  // not a reference the import can judge
    if (pending_.first == type_id && pending_.second.contains(*id)) return std::string(text);
    const auto& placed = placed_[type_id];
    if (auto to = placed.find(*id); to != placed.end()) return to->second.str();
    if (stored_of(type_id).contains(*id)) return std::string(text);
    ++nulled_;
    return std::nullopt;
  }

  // Loaded on first need and kept, so a type referenced by thousands of rows is read once until
  // forget drops it.
  const std::unordered_set<Uuid>& stored_of(const Uuid& type_id) {
    auto it = stored_.find(type_id);
    if (it != stored_.end()) return it->second;
    std::unordered_set<Uuid> ids;
    try {
      ids = stored_row_ids(tx_, user_id_, entity_type_service::get_entity_type(tx_, type_id, user_id_));
    } catch (const AppError& e) {
      // A type that does not exist holds no rows, so references to it become null. Other errors
      // end the import. The empty set is cached as well, which is one reason forget has to follow
      // the import of a type.
      if (e.kind() != AppError::Kind::NotFound) throw;
    }
    return stored_.emplace(type_id, std::move(ids)).first->second;
  }

  pg::Transaction& tx_;
  const Uuid& user_id_;
  std::unordered_map<Uuid, RowIdMap> placed_;
  std::unordered_map<Uuid, std::unordered_set<Uuid>> stored_;
  std::pair<Uuid, std::unordered_set<Uuid>> pending_;
  std::uint64_t nulled_ = 0;
};

// The pointers lead into `fields`, which must stay alive and unchanged while they are in use. A
// field that references no type does not match, as its optional is empty.
std::vector<const FieldDefinition*> self_reference_fields(const CustomEntityType& type,
                                                          const std::vector<FieldDefinition>& fields) {
  std::vector<const FieldDefinition*> out;
  for (const auto& f : fields)
    if (f.reference_entity_type_id == type.entity_type_id) out.push_back(&f);
  return out;
}

// A reference to a seed row of the row's own type becomes the id that row was placed at.
void remap_self_references(bj::value& data, const std::vector<const FieldDefinition*>& self,
                           const RowIdMap& placed) {
  auto* object = data.if_object();
  if (!object) return;
  // Ids that `placed` lacks stay, since they may name rows the type already held. A row goes
  // through this once: with A placed at B and B placed at C, a second pass would carry a reference
  // from A on to C.
  const auto remap = [&](bj::value& v) {
    if (!v.is_string()) return;
    const auto id = parse_uuid_text(v.get_string());
    if (!id) return;
    if (auto to = placed.find(*id); to != placed.end()) v = bj::string(to->second.str());
  };
  for (const auto* f : self) {
    auto* v = object->if_contains(f->name);
    if (!v) continue;
    if (auto* array = v->if_array())
      for (auto& element : *array) remap(element);
    else
      remap(*v);
  }
}

// The rows in an order in which each comes after the rows of the batch it references, as the
// foreign key of a native table needs; a cycle keeps the order it has.
void order_by_self_references(std::vector<bj::value>& rows, std::vector<Uuid>& ids,
                              const std::vector<const FieldDefinition*>& self) {
  // `rows` and `ids` run in parallel, and `ids` holds the ids the rows will be stored under.
  // References must therefore be remapped before the call, or they would not be found here.
  std::unordered_map<Uuid, std::size_t> position;
  for (std::size_t i = 0; i < ids.size(); ++i) position.emplace(ids[i], i);
  // The batch positions that row i references. Ids outside the batch are ignored because nothing
  // here can move them, and a row naming itself is ignored because it cannot come before itself.
  const auto targets = [&](std::size_t i) {
    std::vector<std::size_t> out;
    const auto* object = rows[i].if_object();
    if (!object) return out;
    const auto add = [&](const bj::value& v) {
      if (!v.is_string()) return;
      if (auto id = parse_uuid_text(v.get_string()))
        if (auto at = position.find(*id); at != position.end() && at->second != i) out.push_back(at->second);
    };
    for (const auto* f : self)
      if (const auto* v = object->if_contains(f->name)) {
        if (const auto* array = v->if_array())
          for (const auto& element : *array) add(element);
        else
          add(*v);
      }
    return out;
  };
  std::vector<std::uint8_t> state(rows.size(), 0);  // 0 new, 1 on the path, 2 placed
  std::vector<std::size_t> order;
  order.reserve(rows.size());
  for (std::size_t start = 0; start < rows.size(); ++start) {
    if (state[start] != 0) continue;
    // Depth first without recursion: a chain of 100,000 parents is one path.
    std::vector<std::pair<std::size_t, std::vector<std::size_t>>> path;
    // Each entry on the path is a row with the references it has still to visit. For row 0
    // referencing 1 and row 1 referencing 2, the path grows to 0, 1, 2 and is taken down from its
    // end, which gives the order 2, 1, 0.
    state[start] = 1;
    path.emplace_back(start, targets(start));
    while (!path.empty()) {
      auto& [at, next] = path.back();
      // With no references left to visit, the rows this one needs are in `order` already, so it
      // can follow them.
      if (next.empty()) {
        state[at] = 2;
        order.push_back(at);
        path.pop_back();
        continue;
      }
      // Copied out before the path grows: emplace_back may move the entries, after which `at` and
      // `next` must not be touched.
      const std::size_t to = next.back();
      next.pop_back();
      // A row already placed needs nothing more, and one still on the path closes a cycle.
      // Skipping both is what ends the walk: when 0 and 1 reference each other, starting at 0
      // gives 1, 0.
      if (state[to] != 0) continue;
      state[to] = 1;
      path.emplace_back(to, targets(to));
    }
  }
  std::vector<bj::value> sorted_rows;
  std::vector<Uuid> sorted_ids;
  sorted_rows.reserve(rows.size());
  sorted_ids.reserve(ids.size());
  // Each index is in `order` exactly once, as a row is placed only when it leaves the path and is
  // not entered again. So no row is moved from twice and none is lost.
  for (const auto i : order) {
    sorted_rows.push_back(std::move(rows[i]));
    sorted_ids.push_back(ids[i]);
  }
  rows = std::move(sorted_rows);
  ids = std::move(sorted_ids);
}

// The id list may be shorter than the rows or empty, as in a seed without row ids. Such rows have
// no source id and cannot be the target of a mapped reference.
std::optional<Uuid> source_id_at(const std::vector<Uuid>& row_ids, std::size_t i) {
  return i < row_ids.size() ? std::optional<Uuid>(row_ids[i]) : std::nullopt;
}

// The id a created row gets: its source id when no row of the type holds it, else a new one.
Uuid new_row_id(const std::optional<Uuid>& source, const std::unordered_set<Uuid>& taken) {
  // `taken` has to hold the stored ids as well as those given out earlier in the same batch, so
  // callers insert the result before asking for the next one.
  if (source && !taken.contains(*source)) return *source;
  return Uuid::v4();
}

std::uint64_t create_rows(pg::Transaction& tx, const Uuid& user_id, const CustomEntityType& type,
                          const std::vector<FieldDefinition>& fields, const RowIdMap& placed,
                          std::vector<bj::value> rows, std::vector<Uuid> ids) {
  // `placed` must already cover the whole batch, because a row can reference one that comes later
  // in the seed. Remapping goes first and ordering second, since the ordering looks rows up by
  // their final ids. Both arguments are taken by value because they are changed and reordered
  // here.
  if (rows.empty()) return 0;
  if (const auto self = self_reference_fields(type, fields); !self.empty()) {
    for (auto& row : rows) remap_self_references(row, self, placed);
    order_by_self_references(rows, ids, self);
  }
  return entity_row_service::bulk_create_rows_logged(tx, user_id, type, rows, ids, kRowSource);
}

// The row as a replace writes it: every field of the type, null where the seed row has no value.
// The members of a row's update (a row that is not an object sets nothing).
bj::object update_fields(bj::value data) {
  // Moves the members out of the value it was given, so the caller's copy is used up.
  if (auto* object = data.if_object()) return std::move(*object);
  return {};
}

// Builds the row from the type's fields, so members of the seed row that name no field are
// dropped. For fields a and b, the row {"a": 1, "x": 2} becomes {"a": 1, "b": null}; the explicit
// null is what lets a replace clear a value the seed does not have.
bj::value whole_row(const bj::value& row, const std::vector<FieldDefinition>& fields) {
  bj::object out;
  const auto* object = row.if_object();
  for (const auto& f : fields) {
    // Default columns are not part of what a replace sets. A field that does not say whether it is
    // one counts as an ordinary field.
    if (f.default_column.value_or(false)) continue;
    const auto* value = object ? object->if_contains(f.name) : nullptr;
    out[f.name] = value ? *value : bj::value();
  }
  return out;
}

// How many values of other rows refer to any of `ids` of the type's native table (their foreign
// keys clear them when the rows go).
std::uint64_t references_to(pg::Transaction& tx, const CustomEntityType& type, const std::vector<Uuid>& ids) {
  // Has to run before the rows are deleted, because afterwards the keys are cleared and there is
  // nothing left to count. A type without a table of its own has no foreign keys pointing at it
  // and gives 0.
  if (!type.table_name || ids.empty()) return 0;
  std::uint64_t count = 0;
  try {
    // Finds the single-column foreign keys that point at this table, from whichever table they
    // come. The regclass text is already quoted where needed and goes into the next statement as
    // it is, while the column name still needs quote_ident.
    const auto keys = tx.exec(
        "SELECT c.conrelid::regclass::text, a.attname FROM pg_constraint c "
        "JOIN pg_attribute a ON a.attrelid = c.conrelid AND a.attnum = c.conkey[1] "
        "WHERE c.contype = 'f' AND c.confrelid = to_regclass($1) AND array_length(c.conkey, 1) = 1",
        {pg::text(pg::quote_ident(*type.table_name))});
    // Counts per key column, so a row that refers to deleted rows through two columns adds two.
    for (auto key : keys)
      count +=
          static_cast<std::uint64_t>(tx.exec("SELECT count(*) FROM " + key.get<std::string>(0) + " WHERE " +
                                                 pg::quote_ident(key.get<std::string>(1)) + " = ANY($1)",
                                             {pg::uuid_array(ids)})
                                         .one()
                                         .get<std::int64_t>(0));
  } catch (const pg::Error& e) {
    throw AppError::database(e);
  }
  return count;
}

// A relationship equal in every member to one the user holds.
bool relationship_exists(pg::Transaction& tx, const Uuid& user_id,
                         const models::orchestration::CreateRelationshipRequest& r) {
  try {
    // The last two members can be null, and in SQL null = null is not true. IS NOT DISTINCT FROM
    // treats two nulls as equal; with a plain = a relationship without a foreign key field would
    // not be recognised and would be made again.
    return !tx.exec(
                  "SELECT 1 FROM custom_entity_relationships WHERE user_id = $1 AND source_entity_type_id = "
                  "$2 "
                  "AND target_entity_type_id = $3 AND relationship_type = $4 AND name = $5 "
                  "AND foreign_key_field IS NOT DISTINCT FROM $6 AND parent_side IS NOT DISTINCT FROM $7",
                  {pg::uuid(user_id), pg::uuid(r.source_entity_type_id), pg::uuid(r.target_entity_type_id),
                   pg::text(r.relationship_type), pg::text(r.name), pg::text(r.foreign_key_field),
                   pg::text(r.parent_side)})
                .empty();
  } catch (const pg::Error& e) {
    throw AppError::database(e);
  }
}

std::string replace_warning(const std::string& name, const RowCounts& c) {
  return "Entity type '" + name + "': " + std::to_string(c.deleted) +
         " stored rows not in the seed deleted, " + std::to_string(c.references_cleared) +
         " references to them cleared";
}

std::string counts_warning(const std::string& name, const RowCounts& c) {
  return "Entity type '" + name + "' already exists with matching schema" + std::string(kDash) +
         std::to_string(c.created) + " created, " + std::to_string(c.updated) + " updated, " +
         std::to_string(c.skipped) + " skipped";
}

}  // namespace

// ---- Export ------------------------------------------------------------------------------------

SeedExport export_seed_with_selection(pg::Pool& pool, const Uuid& user_id,
                                      const std::optional<SeedSelection>& selection) {
  auto tx = begin(pool);
  // Must be the first statement of the transaction, as PostgreSQL refuses to change the isolation
  // level after a query. All reads below then see one snapshot, so types, rows and relationships
  // fit together even while others write.
  run(tx, "SET TRANSACTION ISOLATION LEVEL REPEATABLE READ, READ ONLY");
  const auto types = entity_type_service::list_entity_types(tx, user_id);
  // `names` covers the user's types whether exported or not, because references to types outside
  // the selection have to be recognised too.
  std::unordered_map<Uuid, std::string> names;
  std::unordered_set<std::string> existing;
  for (const auto& t : types) {
    names.emplace(t.entity_type_id, t.name);
    existing.insert(t.name);
  }
  // A selection without type names means the whole set of types, the same as no selection. Its
  // schema-only names still apply, but no selection details are written to the seed.
  const bool named = selection && !selection->entity_type_names.empty();
  std::unordered_set<std::string> exported;
  if (named) {
    // Names the user has no type for are dropped without an error.
    for (const auto& n : selection->entity_type_names)
      if (existing.contains(n)) exported.insert(n);
  } else {
    exported = existing;
  }
  std::unordered_set<std::string> schema_only;
  if (selection) schema_only.insert(selection->schema_only_names.begin(), selection->schema_only_names.end());

  // Types that stay out of the seed but are referenced by a type in it. Only their rows are loaded
  // into the index, which is what the rewriting of references below looks into.
  std::unordered_set<Uuid> excluded_targets;
  for (const auto& t : types) {
    if (!exported.contains(t.name)) continue;
    for (const auto& f : parse_field_defs(t.field_definitions)) {
      if (!f.reference_entity_type_id) continue;
      const auto target = names.find(*f.reference_entity_type_id);
      if (target != names.end() && !exported.contains(target->second))
        excluded_targets.insert(*f.reference_entity_type_id);
    }
  }
  RowIndex index;
  for (const auto& target : excluded_targets)
    for (auto& row : entity_row_service::list_entity_rows(tx, user_id, target))
      index.emplace(std::pair{target, row.row_id}, std::move(row.data));

  const auto groups = entity_group_service::list_groups(tx, user_id);
  std::unordered_map<Uuid, std::string> group_names;
  for (const auto& g : groups) group_names.emplace(g.group_id, g.name);
  std::unordered_set<Uuid> used_groups;

  SeedExport seed;
  seed.version = kSeedVersion;
  // A vector searched in place of a set, so the custom field types appear in the order in which
  // the fields first use them, each id once.
  std::vector<Uuid> custom_ids;
  std::uint64_t detached = 0;
  for (const auto& t : types) {
    if (!exported.contains(t.name)) continue;
    const auto fields = parse_field_defs(t.field_definitions);
    for (const auto& f : fields)
      if (f.custom_type_id &&
          std::find(custom_ids.begin(), custom_ids.end(), *f.custom_type_id) == custom_ids.end())
        custom_ids.push_back(*f.custom_type_id);
    SeedEntityType out;
    out.name = t.name;
    out.description = t.description;
    out.field_definitions = t.field_definitions;
    out.source_id = t.entity_type_id;
    // Present even when the type is exported without rows: an empty list still tells the import
    // that this seed carries ids. Where there are rows, row_ids[i] belongs to rows[i].
    out.row_ids.emplace();
    if (!schema_only.contains(t.name)) {
      auto rows = entity_row_service::list_entity_rows(tx, user_id, t.entity_type_id);
      out.rows.reserve(rows.size());
      out.row_ids->reserve(rows.size());
      for (auto& row : rows) {
        // References to types outside the export are rewritten before the data is moved into the
        // seed, since the receiving side gets no rows for them. The return values add up to the
        // detached count of the selection details.
        detached += rewrite_excluded_refs_to_detached(row.data, fields, names, exported, index);
        out.rows.push_back(std::move(row.data));
        out.row_ids->push_back(row.row_id);
      }
    }
    if (t.group_id) {
      used_groups.insert(*t.group_id);
      if (auto g = group_names.find(*t.group_id); g != group_names.end()) out.group_name = g->second;
    }
    seed.entity_types.push_back(std::move(out));
  }
  // Only groups with at least one exported type are written.
  for (const auto& g : groups)
    if (used_groups.contains(g.group_id)) seed.groups.push_back({g.name, g.description, g.icon});
  seed.relationships = exported_relationships(tx, user_id, names, exported);
  std::vector<SeedCustomFieldType> custom;
  for (const auto& id : custom_ids)
    if (auto t = own_custom_field_type(tx, user_id, id)) custom.push_back(std::move(*t));
  if (!custom.empty()) seed.custom_field_types = std::move(custom);
  if (named)
    seed.selection = SeedSelectionMeta{selection->entity_type_names, selection->schema_only_names,
                                       static_cast<std::uint32_t>(std::min<std::uint64_t>(
                                           detached, std::numeric_limits<std::uint32_t>::max()))};
  tx.commit();
  return seed;
}

// ---- Import ------------------------------------------------------------------------------------

RowCounts skip_duplicate_rows(pg::Transaction& tx, const Uuid& user_id, const CustomEntityType& type,
                              const std::vector<FieldDefinition>& fields, const std::vector<bj::value>& rows,
                              const std::vector<Uuid>& row_ids, RowIdMap& placed) {
  RowCounts counts;
  // Fingerprint to row id. When stored rows are equal, emplace keeps the first one listed, and
  // seed rows matching it are placed there.
  std::unordered_map<std::string, Uuid> seen;
  std::unordered_set<Uuid> taken;
  for (const auto& row : entity_row_service::list_entity_rows(tx, user_id, type.entity_type_id)) {
    seen.emplace(row_fingerprint(row.data, fields), row.row_id);
    taken.insert(row.row_id);
  }
  std::vector<bj::value> create;
  std::vector<Uuid> ids;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const auto source = source_id_at(row_ids, i);
    auto fingerprint = row_fingerprint(rows[i], fields);
    if (auto match = seen.find(fingerprint); match != seen.end()) {
      ++counts.skipped;
      // A skipped row is still placed, at the row it equals, so references to it from other seed
      // rows lead to that stored row.
      if (source) placed[*source] = match->second;
      continue;
    }
    const Uuid id = new_row_id(source, taken);
    taken.insert(id);
    // New rows join `seen`, so repeats within the seed are caught as well. With B stored and seed
    // rows A, B, A, the first A is created and the other two are skipped, the last A being placed
    // at the first.
    seen.emplace(std::move(fingerprint), id);
    if (source) placed[*source] = id;
    create.push_back(rows[i]);
    ids.push_back(id);
  }
  counts.created = create_rows(tx, user_id, type, fields, placed, std::move(create), std::move(ids));
  return counts;
}

RowCounts merge_by_match_key(pg::Pool& pool, pg::Transaction& tx, const Uuid& user_id,
                             const CustomEntityType& type, const std::vector<FieldDefinition>& fields,
                             const std::vector<bj::value>& rows, const std::vector<Uuid>& row_ids,
                             const std::vector<std::string>& match_keys, RowIdMap& placed) {
  RowCounts counts;
  // Match key values to the stored row that holds them. Rows without a usable key are left out but
  // their ids still count as taken, and of several stored rows with one key the first listed is
  // used.
  std::map<std::vector<std::string>, Uuid> stored_keys;
  std::unordered_set<Uuid> taken;
  for (const auto& row : entity_row_service::list_entity_rows(tx, user_id, type.entity_type_id)) {
    taken.insert(row.row_id);
    if (auto key = match_key_values(row.data, match_keys)) stored_keys.emplace(std::move(*key), row.row_id);
  }
  // One row to be created, possibly fed by several seed rows. It points into `rows`, which must
  // not change until the slots are written out.
  struct Slot {
    const bj::value* row;
    std::vector<Uuid> sources;  // every seed row that ends in this slot; the last one's id is kept
  };
  std::vector<Slot> create;
  // Holds positions in `create` and not pointers, because the vector may move its slots as it
  // grows.
  std::map<std::vector<std::string>, std::size_t> queued;
  std::vector<std::pair<Uuid, const bj::value*>> updates;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const auto source = source_id_at(row_ids, i);
    auto key = match_key_values(rows[i], match_keys);
    // Without a key there is nothing to match by, so the row is created, even if an equal one is
    // stored.
    if (!key) {
      create.push_back({&rows[i], source ? std::vector<Uuid>{*source} : std::vector<Uuid>{}});
      continue;
    }
    // Several seed rows with the key of one stored row each add an update, in seed order, and are
    // all placed at that row.
    if (auto stored = stored_keys.find(*key); stored != stored_keys.end()) {
      updates.emplace_back(stored->second, &rows[i]);
      if (source) placed[*source] = stored->second;
      continue;
    }
    // The later seed row takes over the slot. Seed rows A and B with the same new key make one row
    // with B's content, at B's id if that is free, and references to A and to B both lead there.
    if (auto at = queued.find(*key); at != queued.end()) {
      create[at->second].row = &rows[i];
      if (source) create[at->second].sources.push_back(*source);
      continue;
    }
    queued.emplace(std::move(*key), create.size());
    create.push_back({&rows[i], source ? std::vector<Uuid>{*source} : std::vector<Uuid>{}});
  }
  std::vector<bj::value> to_create;
  std::vector<Uuid> ids;
  to_create.reserve(create.size());
  // Ids are given only after the loop above, when it is known which seed rows share a slot. This
  // also fills `placed` completely before create_rows and the updates remap their references.
  for (const auto& slot : create) {
    const Uuid id =
        new_row_id(slot.sources.empty() ? std::nullopt : std::optional<Uuid>(slot.sources.back()), taken);
    taken.insert(id);
    for (const auto& s : slot.sources) placed[s] = id;
    to_create.push_back(*slot.row);
    ids.push_back(id);
  }
  counts.created = create_rows(tx, user_id, type, fields, placed, std::move(to_create), std::move(ids));
  const auto self = self_reference_fields(type, fields);
  std::vector<entity_row_service::RowUpdate> writes;
  writes.reserve(updates.size());
  // Updates come after the creates, so a stored row can be pointed at a row this import has just
  // made. They set only the members the seed row has; a merge does not null the fields it leaves
  // out, unlike a replace.
  for (const auto& [row_id, row] : updates) {
    bj::value data = clean_reference_values(*row, fields);
    remap_self_references(data, self, placed);
    writes.push_back({row_id, update_fields(std::move(data)), std::nullopt});
  }
  counts.updated = entity_row_service::bulk_update_rows(tx, user_id, type, writes, {kRowSource});
  return counts;
}

RowCounts import_type_rows(pg::Pool& pool, pg::Transaction& tx, const Uuid& user_id,
                           const CustomEntityType& type, const std::vector<bj::value>& rows,
                           const std::vector<Uuid>& row_ids, SeedImportMode mode, RowIdMap& placed) {
  // Holds for Replace too: a type without rows in the seed does not have its stored rows deleted.
  if (rows.empty()) return {};
  const auto fields = parse_field_defs(type.field_definitions);
  switch (mode) {
    case SeedImportMode::Replace: {
      // Rows whose id the seed carries are updated where they are, so what refers to them stays.
      const auto stored = stored_row_ids(tx, user_id, type);
      // `stored` stays as it was read, `kept` collects the stored rows the seed names, and `taken`
      // starts from the stored ids and grows with each id given out.
      std::unordered_set<Uuid> kept;
      std::unordered_set<Uuid> taken = stored;
      std::vector<bj::value> create;
      std::vector<Uuid> ids;
      std::vector<entity_row_service::RowUpdate> writes;
      for (std::size_t i = 0; i < rows.size(); ++i) {
        const auto source = source_id_at(row_ids, i);
        // A source id that appears twice in the seed updates the stored row once. The repeat goes
        // to the create list under a new id, and `placed` then points there.
        if (source && stored.contains(*source) && !kept.contains(*source)) {
          kept.insert(*source);
          placed[*source] = *source;
          writes.push_back({*source, update_fields(whole_row(rows[i], fields)), std::nullopt});
          continue;
        }
        const Uuid id = new_row_id(source, taken);
        taken.insert(id);
        if (source) placed[*source] = id;
        create.push_back(rows[i]);
        ids.push_back(id);
      }
      std::vector<Uuid> gone;
      for (const auto& id : stored)
        if (!kept.contains(id)) gone.push_back(id);
      RowCounts counts;
      // Counted while the rows are still there; after the deletes their foreign keys would already
      // be cleared.
      counts.references_cleared = references_to(tx, type, gone);
      if (!gone.empty()) {
        // The delete takes the full row and not just its id, so the current rows are read once
        // more. It goes through the row service one row at a time, with the seed named as source.
        const auto current = entity_row_service::list_entity_rows(tx, user_id, type.entity_type_id);
        const entity_row_service::WriteSource from{kRowSource};
        for (const auto& row : current)
          if (!kept.contains(row.row_id))
            entity_row_service::delete_received_row(tx, user_id, type, row, from);
      }
      counts.deleted = gone.size();
      const auto self = self_reference_fields(type, fields);
      // Waits until the loop has placed the whole batch, as an updated row may reference a seed
      // row that only got its new id later. The data is moved into a JSON value and back, without
      // a copy.
      for (auto& write : writes) {
        bj::value data(std::move(write.data));
        remap_self_references(data, self, placed);
        write.data = update_fields(std::move(data));
      }
      // The creates run before the updates, so kept rows can reference new ones. New rows can
      // reference kept ones in any case, since those never went away.
      counts.created = create_rows(tx, user_id, type, fields, placed, std::move(create), std::move(ids));
      // Replace writes its rows as the seed holds them: every row counts as created.
      entity_row_service::bulk_update_rows(tx, user_id, type, writes, {kRowSource});
      // With A and B stored and A and C in the seed, A is updated in place, B deleted and C
      // created; the counts are 2 created, 1 deleted and 0 updated.
      counts.created += writes.size();
      return counts;
    }
    case SeedImportMode::SkipDuplicates:
      return skip_duplicate_rows(tx, user_id, type, fields, rows, row_ids, placed);
    case SeedImportMode::Merge:
      // Without match keys a merge has no way to tell which stored row a seed row stands for, so
      // it only adds rows that are not there yet.
      if (type.match_key_fields && !type.match_key_fields->empty())
        return merge_by_match_key(pool, tx, user_id, type, fields, rows, row_ids, *type.match_key_fields,
                                  placed);
      return skip_duplicate_rows(tx, user_id, type, fields, rows, row_ids, placed);
  }
  return {};
}

namespace {

// The import's writes inside `tx`, which holds the user's seed import key.
SeedImportResult import_seed_in(pg::Pool& pool, pg::Transaction& tx, const Uuid& user_id,
                                const SeedExport& seed, SeedImportMode mode) {
  // The steps build on each other: custom field types and groups first, as types refer to them,
  // then the types with their rows, then the relationships between types. An exception leaves
  // through with_key_lock, so its transaction is not committed and the import takes effect as a
  // whole or not at all.
  SeedImportResult result;

  // Custom field types, matched by name among the user's own and the system ones.
  std::unordered_map<std::string, Uuid> custom_by_name;
  for (const auto& t : custom_field_type_service::list_custom_field_types(tx, user_id))
    custom_by_name[t.name] = t.type_id;
  std::unordered_map<Uuid, Uuid> custom_map;
  for (const auto& t : seed.custom_field_types.value_or(std::vector<SeedCustomFieldType>{})) {
    if (auto found = custom_by_name.find(t.name); found != custom_by_name.end()) {
      result.warnings.push_back("Custom field type '" + t.name + "' already exists, skipping");
      // Mapped although nothing is created, so fields of the seed that use this custom type point
      // to the local one of the same name.
      if (t.source_id) custom_map[*t.source_id] = found->second;
      continue;
    }
    models::orchestration::CreateCustomFieldTypeRequest request{t.name, t.description, t.base_type,
                                                                t.validation_rules, t.display_config};
    const auto created = custom_field_type_service::create_custom_field_type(tx, user_id, request);
    if (t.source_id) custom_map[*t.source_id] = created.type_id;
    ++result.custom_field_types_created;
  }

  // Groups.
  std::unordered_map<std::string, Uuid> group_by_name;
  for (const auto& g : entity_group_service::list_groups(tx, user_id)) group_by_name[g.name] = g.group_id;
  for (const auto& g : seed.groups) {
    if (group_by_name.contains(g.name)) {
      result.warnings.push_back("Group '" + g.name + "' already exists, skipping");
      continue;
    }
    const auto created =
        entity_group_service::create_group(tx, user_id, {g.name, g.description, g.icon, std::nullopt});
    // Recorded at once, so a group given twice in the seed is created once, and the types below
    // find their group by name.
    group_by_name[g.name] = created.group_id;
    ++result.groups_created;
  }

  // Entity types: each seed type's local id is settled first (the stored type of its name, or the
  // id a new one gets: its source id when free), so field definitions can name types created
  // later in the import.
  std::unordered_map<std::string, bj::value> existing_defs;
  // The two maps part ways later: existing_defs stays as it was before the import, while
  // type_by_name also gains the types created here. That is how the loop below tells a stored type
  // from one made a moment ago.
  std::unordered_map<std::string, Uuid> type_by_name;
  for (const auto& t : entity_type_service::list_entity_types(tx, user_id)) {
    existing_defs[t.name] = t.field_definitions;
    type_by_name[t.name] = t.entity_type_id;
  }
  // A seed without any ids has nothing to map, so its definitions and the references in its rows
  // are taken as they are.
  const bool carries_ids = std::any_of(seed.entity_types.begin(), seed.entity_types.end(),
                                       [](const auto& t) { return t.source_id || t.row_ids; });
  std::unordered_map<Uuid, Uuid> type_map;
  std::unordered_map<std::string, Uuid> planned;
  for (const auto& t : seed.entity_types) {
    // The first type of a name settles the id; a second one of that name adds nothing to either
    // map.
    if (planned.contains(t.name)) continue;
    Uuid id;
    // The search for a taken id is not limited to this user, since the id must be free in the
    // whole table. The ids planned so far are compared as well, because those types are not in the
    // table yet.
    if (auto found = type_by_name.find(t.name); found != type_by_name.end())
      id = found->second;
    else if (t.source_id &&
             !id_taken(tx, "SELECT 1 FROM custom_entity_types WHERE entity_type_id = $1", *t.source_id) &&
             std::none_of(planned.begin(), planned.end(),
                          [&](const auto& p) { return p.second == *t.source_id; }))
      id = *t.source_id;
    else
      id = Uuid::v4();
    planned.emplace(t.name, id);
    if (t.source_id) type_map[*t.source_id] = id;
  }
  std::vector<bj::value> definitions;
  definitions.reserve(seed.entity_types.size());
  // Done in a pass of its own, once the maps are complete: a field of the first type may reference
  // the last one.
  for (const auto& t : seed.entity_types)
    definitions.push_back(carries_ids ? map_field_definitions(t.field_definitions, type_map, custom_map)
                                      : t.field_definitions);

  // Types whose fields reference other types of the seed come after those types, so their
  // foreign keys and the rows these reference exist first; otherwise the seed's order holds.
  std::vector<std::size_t> order;
  {
    std::vector<int> state(seed.entity_types.size(), 0);  // 0 new, 1 visiting, 2 placed
    // Two seed entries of one name share a planned id, and emplace keeps the position of the
    // first.
    std::unordered_map<Uuid, std::size_t> by_id;
    for (std::size_t i = 0; i < seed.entity_types.size(); ++i)
      by_id.emplace(planned.at(seed.entity_types[i].name), i);
    // Goes depth first through the referenced types before placing the type itself. When type 0
    // references type 1, the order is 1, 0. A type being visited returns at once, which ends
    // cycles, and a type that references itself is not followed.
    std::function<void(std::size_t)> visit = [&](std::size_t i) {
      if (state[i] != 0) return;
      state[i] = 1;
      for (const auto& target : referenced_types(definitions[i]))
        if (auto j = by_id.find(target); j != by_id.end() && j->second != i) visit(j->second);
      state[i] = 2;
      order.push_back(i);
    };
    for (std::size_t i = 0; i < seed.entity_types.size(); ++i) visit(i);
  }

  ReferenceResolver resolver(tx, user_id);
  // Stands in for a missing id list. It is a named object so that the reference taken from it
  // below stays valid and the ids of the seed need not be copied.
  const std::vector<Uuid> no_ids;
  for (const std::size_t i : order) {
    const auto& t = seed.entity_types[i];
    const auto& defs = definitions[i];
    const auto& row_ids = t.row_ids ? *t.row_ids : no_ids;
    // Gives a copy of the seed's rows with their references resolved. expect has to precede
    // resolve, so references within the type itself are left for the row import, which knows the
    // final ids. The fields come from the local type, whose definitions already hold local ids.
    auto rows_for = [&](const CustomEntityType& type) {
      std::vector<bj::value> rows = t.rows;
      resolver.expect(type.entity_type_id, row_ids);
      if (carries_ids) {
        const auto fields = parse_field_defs(type.field_definitions);
        for (auto& row : rows) resolver.resolve(row, fields);
      }
      return rows;
    };
    if (auto stored = existing_defs.find(t.name); stored != existing_defs.end()) {
      // Compared after the mapping, so reference ids on both sides are local ones. The rows of a
      // type that differs are not placed, so references to them from other types become null
      // unless the stored type holds a row of that id.
      if (!field_definitions_match(stored->second, defs)) {
        result.warnings.push_back("Entity type '" + t.name + "' already exists with a different schema" +
                                  std::string(kDash) + "skipped (" + std::to_string(t.rows.size()) +
                                  " rows not imported)");
        continue;
      }
      ++result.entity_types_merged;
      if (t.rows.empty()) {
        result.warnings.push_back("Entity type '" + t.name + "' already exists with matching schema" +
                                  std::string(kDash) + "no rows in seed");
        continue;
      }
      // Read in full because the row import needs more than the definitions kept above, such as
      // the type's table name and match keys.
      const auto type = entity_type_service::get_entity_type(tx, type_by_name.at(t.name), user_id);
      RowCounts counts;
      try {
        // The map is passed by reference and filled during the import. Resolving the rows in the
        // same call may add maps for other types, which does not disturb this one.
        counts = import_type_rows(pool, tx, user_id, type, rows_for(type), row_ids, mode,
                                  resolver.placed(type.entity_type_id));
      } catch (const AppError& e) {
        // Adds the name of the type, as the inner error may not say which part of a large seed
        // failed.
        throw AppError::bad_request("Failed to merge rows into '" + t.name + "': " + e.display());
      }
      // Both are needed before the next type: settle makes references to these rows go through
      // their placed ids, and forget drops the row ids read before the import changed them.
      resolver.settle();
      resolver.forget(type.entity_type_id);
      result.rows_created += counts.created;
      result.rows_updated += counts.updated;
      result.rows_skipped += counts.skipped;
      if (counts.deleted > 0) result.warnings.push_back(replace_warning(t.name, counts));
      result.warnings.push_back(counts_warning(t.name, counts));
      continue;
    }
    if (type_by_name.contains(t.name)) continue;  // a name given twice in the seed: its first type stands
    std::optional<Uuid> group_id;
    // A group name that matches no group leaves the type without one and does not fail the import.
    if (t.group_name)
      if (auto g = group_by_name.find(*t.group_name); g != group_by_name.end()) group_id = g->second;
    // Created under the planned id, because definitions mapped earlier already name the type by
    // it.
    const auto type = entity_type_service::create_entity_type_with_group(
        tx, user_id, models::orchestration::CreateEntityTypeRequest{t.name, t.description, defs}, group_id,
        planned.at(t.name));
    type_by_name[t.name] = type.entity_type_id;
    ++result.entity_types_created;
    if (t.rows.empty()) continue;
    RowCounts counts;
    try {
      // The mode matters for a new type too: Replace finds nothing stored and creates the rows,
      // while the other modes still drop or combine repeats within the seed.
      counts = import_type_rows(pool, tx, user_id, type, rows_for(type), row_ids, mode,
                                resolver.placed(type.entity_type_id));
    } catch (const AppError& e) {
      throw AppError::bad_request("Failed to import rows for '" + t.name + "': " + e.display());
    }
    resolver.settle();
    resolver.forget(type.entity_type_id);
    result.rows_created += counts.created;
    result.rows_updated += counts.updated;
    result.rows_skipped += counts.skipped;
  }
  if (resolver.nulled() > 0)
    result.warnings.push_back(std::to_string(resolver.nulled()) +
                              " references naming no row of their target type were set to null");

  // Comes after the types so that both ends can be found by name. A stored type skipped for its
  // different schema is still found here, so relationships to it are made.
  for (const auto& r : seed.relationships) {
    const auto source = type_by_name.find(r.source_entity_type_name);
    if (source == type_by_name.end()) {
      result.warnings.push_back("Relationship '" + r.name + "': source type '" + r.source_entity_type_name +
                                "' not found, skipping");
      continue;
    }
    const auto target = type_by_name.find(r.target_entity_type_name);
    if (target == type_by_name.end()) {
      result.warnings.push_back("Relationship '" + r.name + "': target type '" + r.target_entity_type_name +
                                "' not found, skipping");
      continue;
    }
    const models::orchestration::CreateRelationshipRequest request{
        source->second, target->second, r.relationship_type, r.name, r.foreign_key_field, r.parent_side};
    // Looks through the same transaction, so it sees the stored relationships before adding one
    // that is equal in every member.
    if (relationship_exists(tx, user_id, request)) {
      result.warnings.push_back("Relationship '" + r.name + "' already exists, skipping");
      continue;
    }
    entity_relationship_service::create_relationship(tx, user_id, request);
    ++result.relationships_created;
  }
  return result;
}

}  // namespace

SeedImportResult import_seed(pg::Pool& pool, const Uuid& user_id, const SeedExport& seed,
                             SeedImportMode mode) {
  // Checked before the lock is asked for, so an unusable seed fails at once and does not wait
  // behind a running import.
  if (seed.version != 1 && seed.version != 2)
    throw AppError::bad_request("Unsupported seed version: " + std::to_string(seed.version) +
                                ". Expected 1 or " + std::to_string(kSeedVersion) + ".");
  // One import of a user at a time: the second waits for the first's commit or rollback, without
  // a connection, and then sees what it made.
  try {
    // The key contains the user id, so imports of different users do not wait for each other. The
    // lambda captures by reference, which is fine because it runs inside this call. AppErrors from
    // the import pass through unchanged, and only database errors are converted below.
    return pg::with_key_lock(
        pool, "seed import " + user_id.str(), pg::LongWork::stop_token(),
        [&](pg::Transaction& tx) { return import_seed_in(pool, tx, user_id, seed, mode); });
  } catch (const pg::Error& e) {
    throw AppError::database(e);
  }
}

}  // namespace zarvo_backend::services::seed_service
