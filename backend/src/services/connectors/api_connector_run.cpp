// The run of an API connector (records landed as rows, appended or upserted, in one transaction),
// its dry run and the agent's on-demand call.
#include <algorithm>
#include <boost/json/serialize.hpp>
#include <chrono>
#include <limits>
#include <unordered_map>
#include <unordered_set>

#include "error.hpp"
#include "platform/json.hpp"
#include "platform/log.hpp"
#include "platform/pg.hpp"
#include "platform/text.hpp"
#include "services/connectors/api_connector_executor.hpp"
#include "services/connectors/api_connector_service.hpp"
#include "services/connectors/connector_row_lock.hpp"
#include "services/entities/entity_type_options.hpp"
#include "services/entities/entity_type_service.hpp"
#include "services/rows/entity_row_service.hpp"

namespace zarvo_backend::services::api_connector_executor {

namespace bj = boost::json;
namespace pg = platform::pg;
namespace rows = entity_row_service;
using error::AppError;
using models::api_connector::ApiConnector;
using models::api_connector::FieldMappingEntry;
using models::api_connector::MappingContext;
using models::api_connector::RunOutcome;
using models::api_connector::WriteMode;
using platform::Uuid;

namespace {

constexpr const char* kRunTarget = "zarvo_backend::services::api_connector_executor";

// The key of a record's match-key texts in the upsert index.
std::string joined_key(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts) {
    out += std::to_string(p.size());
    out += ':';
    out += p;
  }
  return out;
}

template <class Fn>
auto on_database(Fn&& fn) {
  try {
    return fn();
  } catch (const pg::Error& e) {
    throw AppError::database(e);
  }
}

// The answer of a run's request as JSON; a status outside 2xx or a body that is not JSON ends
// the run.
bj::value fetch_run_body(platform::pg::Pool& pool, const Uuid& user_id, const ApiConnector& connector,
                         const Outbound& outbound, std::stop_token stop, std::int32_t& http_status) {
  const auto response = build_and_send(user_id, pool, connector, std::nullopt, outbound, stop, false);
  if (response.status < 200 || response.status > 299)
    throw AppError::internal("ApiConnector endpoint returned HTTP " + std::to_string(response.status));
  http_status = response.status;
  try {
    return platform::json::parse_value(decoded_body(response));
  } catch (const std::exception& e) {
    throw AppError::internal(std::string("ApiConnector response was not JSON: ") + e.what());
  }
}

std::vector<std::string> upsert_match_keys(pg::Transaction& tx, const ApiConnector& connector) {
  std::vector<std::string> keys;
  if (connector.match_keys && connector.match_keys->is_array())
    for (const auto& k : connector.match_keys->get_array())
      if (k.is_string()) keys.emplace_back(k.get_string());
  if (!keys.empty()) return keys;
  const auto result = on_database([&] {
    return tx.exec("SELECT match_key_fields FROM custom_entity_types WHERE entity_type_id = $1",
                   {pg::uuid(connector.target_entity_type_id)});
  });
  if (!result.empty() && !result.one().is_null(0)) keys = result.one().get<std::vector<std::string>>(0);
  return keys;
}

// The landing of the mapped records, in batches: the records of a batch are written by one
// statement of creates and one of updates (each with its history), inside one savepoint, so a
// run of any length opens a few subtransactions rather than one per record (and a round trip per
// batch). A batch a record of which fails is written again in halves, down to that record, which
// is written alone as a single create or update would be and skipped with its own reason; the
// others land.
struct Landing {
  pg::Transaction& tx;
  pg::Pool& pool;
  const Uuid& user_id;
  const ApiConnector& connector;
  ConnectorRunOutcome& outcome;
  const models::orchestration::CustomEntityType& type;
  // The first reason a record was skipped for, in record order.
  std::optional<std::string> first_reason;
  std::size_t first_reason_at = 0;
  // The data of the rows written, kept when select fields of the type learn new options from
  // them after the commit.
  bool keep_written = false;
  std::vector<bj::value> written;

  // A record waiting in the batch: a create, or an update of the row `row_id`.
  struct Write {
    std::size_t record;
    std::optional<Uuid> row_id;
    bj::object data;
  };
  std::vector<Write> batch;

  void skip(std::size_t record, std::string reason) {
    ++outcome.rows_skipped_invalid;
    if (!first_reason || record < first_reason_at) {
      first_reason = std::move(reason);
      first_reason_at = record;
    }
  }
  void create(std::size_t record, bj::object mapped) { add({record, std::nullopt, std::move(mapped)}); }
  void update(std::size_t record, const Uuid& row_id, bj::object mapped) {
    add({record, row_id, std::move(mapped)});
  }
  // Writes what the batch holds.
  void flush() {
    write_part(0, batch.size());
    batch.clear();
  }

 private:
  void add(Write write) {
    batch.push_back(std::move(write));
    if (batch.size() >= rows::kRowWriteBatch) flush();
  }
  void landed(Write& w) {
    ++(w.row_id ? outcome.rows_updated : outcome.rows_created);
    if (keep_written) written.emplace_back(std::move(w.data));
  }
  // Marks the rows as this connector's.
  void stamp(const std::vector<Uuid>& row_ids) {
    on_database([&] {
      tx.exec(
          "INSERT INTO connector_row_origins (row_id, user_id, connector_id, connector_kind, last_synced_at) "
          "SELECT DISTINCT id, $2::uuid, $3::uuid, 'api', now() FROM unnest($1::uuid[]) AS id "
          "ON CONFLICT (row_id) DO UPDATE SET connector_id = EXCLUDED.connector_id, connector_kind = "
          "EXCLUDED.connector_kind, last_synced_at = EXCLUDED.last_synced_at",
          {pg::uuid_array(row_ids), pg::uuid(user_id), pg::uuid(connector.connector_id)});
      return 0;
    });
  }
  // Writes `count` records of the batch from `first` by one statement of each kind in one
  // savepoint. When one of them fails, the halves are written likewise, down to the record that
  // fails alone, which is written as a single create or update and skipped with its own reason.
  void write_part(std::size_t first, std::size_t count) {
    if (count == 0) return;
    if (count == 1) return write_alone(batch[first]);
    bool together = true;
    try {
      tx.savepoint([&] { write_together(first, count); });
    } catch (const AppError&) {
      together = false;
    } catch (const pg::Error&) {
      together = false;
    }
    if (!together) {
      write_part(first, count / 2);
      write_part(first + count / 2, count - count / 2);
      return;
    }
    for (std::size_t i = first; i < first + count; ++i) landed(batch[i]);
  }
  void write_together(std::size_t first, std::size_t count) {
    std::vector<bj::value> created;
    std::vector<Uuid> created_ids;
    std::vector<rows::RowUpdate> updates;
    std::vector<Uuid> stamped;
    for (std::size_t i = first; i < first + count; ++i) {
      const auto& w = batch[i];
      if (w.row_id) {
        updates.push_back({*w.row_id, w.data, std::nullopt});
        stamped.push_back(*w.row_id);
      } else {
        created.emplace_back(w.data);
        created_ids.push_back(Uuid::v4());
        stamped.push_back(created_ids.back());
      }
    }
    rows::bulk_create_rows_logged(tx, user_id, type, created, created_ids, "feed");
    if (!updates.empty()) rows::bulk_update_rows(tx, user_id, type, updates, rows::WriteSource{"feed"});
    stamp(stamped);
  }
  // One record in a savepoint of its own, as the run's single writes do: a failure undoes its
  // writes and skips it.
  void write_alone(Write& w) {
    try {
      tx.savepoint([&] {
        if (w.row_id) {
          rows::UpdateEntityRowRequest request;
          request.data = bj::value(w.data);
          rows::update_entity_row(pool, tx, user_id, *w.row_id, request, "feed");
          stamp({*w.row_id});
        } else {
          rows::CreateEntityRowRequest request;
          request.data = w.data;
          stamp({rows::create_entity_row(pool, tx, user_id, connector.target_entity_type_id, request, "feed")
                     .row_id});
        }
      });
    } catch (const AppError& e) {
      return skip(w.record, e.display());
    } catch (const pg::Error& e) {
      return skip(w.record, AppError::database(e).display());
    }
    landed(w);
  }
};

std::vector<FieldMappingEntry> mapping_entries(const bj::value& field_mapping, std::string_view prefix) {
  try {
    return platform::json::read<std::vector<FieldMappingEntry>>(field_mapping);
  } catch (const std::exception& e) {
    throw AppError::bad_request(std::string(prefix) + e.what());
  }
}

std::int32_t elapsed_ms(std::chrono::steady_clock::time_point start) {
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  return static_cast<std::int32_t>(std::min<std::int64_t>(ms, std::numeric_limits<std::int32_t>::max()));
}

MappingContext mapping_now(std::optional<Uuid> run_id) {
  return {std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()), run_id};
}

}  // namespace

ConnectorRunOutcome execute(pg::Pool& pool, const Uuid& user_id, const ApiConnector& connector,
                            const Uuid& run_id, const Outbound& outbound, std::stop_token stop) {
  ConnectorRunOutcome outcome;
  bj::value answer = fetch_run_body(pool, user_id, connector, outbound, stop, outcome.http_status);
  if (connector.store_raw_response) outcome.raw_response = answer;
  auto records = extract_records(std::move(answer), connector.response_parser);
  const auto entries = mapping_entries(connector.field_mapping, "Invalid field_mapping: ");
  const auto mode = WriteMode::parse(connector.write_mode);
  if (!mode) throw AppError::internal("Bad write_mode '" + connector.write_mode + "'");
  const bool upsert = mode->value == WriteMode::Upsert;
  // Read before the landing's transaction holds its connection.
  const auto fields = models::orchestration::field_definitions_or_empty(
      entity_type_service::get_entity_type(pool, connector.target_entity_type_id, user_id).field_definitions);
  const bool absorbs = std::any_of(fields.begin(), fields.end(), [](const auto& f) {
    return f.field_type == models::orchestration::FieldType::Select && f.allow_new_options.value_or(false);
  });

  const ConnectorRunOutcome fetched = outcome;
  std::vector<bj::value> written;
  std::optional<std::string> first_reason;
  // The landing's transaction; it runs again from the start when it meets a key other work holds.
  const auto land = [&](pg::Transaction& tx) {
    outcome = fetched;
    // Held until the commit: a delete waits for the landing, and a connector deleted already
    // lands nothing.
    connector_row_lock::hold(tx, connector_row_lock::ConnectorKind::Api, connector.connector_id, user_id);
    std::vector<std::string> keys;
    std::unordered_map<std::string, Uuid> index;
    std::unordered_set<Uuid> verified;
    if (upsert) {
      keys = upsert_match_keys(tx, connector);
      if (keys.empty())
        throw AppError::bad_request(
            "Upsert ApiConnector has no match keys and the target type declares no Match Key");
      std::vector<Uuid> indexed;
      for (const auto& row : rows::list_entity_rows(tx, user_id, connector.target_entity_type_id)) {
        const auto* data = row.data.if_object();
        if (!data) continue;
        const auto key = key_tuple(*data, keys);
        if (!key) continue;
        if (index.emplace(joined_key(*key), row.row_id).second) indexed.push_back(row.row_id);
      }
      if (!indexed.empty()) {
        const auto marks = on_database([&] {
          return tx.exec("SELECT row_id FROM entity_row_verifications WHERE row_id = ANY($1)",
                         {pg::uuid_array(indexed)});
        });
        for (auto row : marks) verified.insert(row.get<Uuid>(0));
      }
    }

    // Shared with the other writes of the type's rows, as each of them holds it.
    on_database([&] {
      tx.hold_key(entity_type_service::type_key(connector.target_entity_type_id), platform::KeyMode::Shared);
      return 0;
    });
    const auto type = entity_type_service::get_entity_type(tx, connector.target_entity_type_id, user_id);
    Landing landing{tx, pool, user_id, connector, outcome, type};
    landing.keep_written = absorbs;
    const auto context = mapping_now(run_id);
    for (std::size_t i = 0; i < records.size(); ++i) {
      if (stop.stop_requested()) throw AppError::internal("ApiConnector run stopped");
      auto mapped = map_record(records[i], entries, context);
      if (!mapped.ok()) {
        landing.skip(i, std::move(mapped.error));
        continue;
      }
      if (upsert) {
        const auto key = key_tuple(mapped.object, keys);
        if (key && !index.empty()) {
          if (auto it = index.find(joined_key(*key)); it != index.end()) {
            if (verified.contains(it->second))
              ++outcome.rows_skipped_verified;
            else
              landing.update(i, it->second, std::move(mapped.object));
            continue;
          }
        }
      }
      landing.create(i, std::move(mapped.object));
    }
    landing.flush();
    written = std::move(landing.written);
    first_reason = std::move(landing.first_reason);
  };
  on_database([&] {
    if (upsert) {
      // Two upsert runs of one connector land one after the other: the second reads the rows the
      // first wrote, so a key is inserted once. The second waits for the key without a connection.
      pg::with_key_lock(pool, "api_connector:" + connector.connector_id.str(), stop, land);
    } else {
      pg::Transaction tx = pool.begin();
      land(tx);
      tx.commit();
    }
    return 0;
  });
  // As a row created on its own would: new values of select fields that allow them join the
  // field's options. A failure here leaves the rows as they are.
  for (const auto& data : written) {
    try {
      entity_type_service::absorb_new_select_options(pool, user_id, connector.target_entity_type_id, fields,
                                                     data);
    } catch (const std::exception& e) {
      platform::log::warn(kRunTarget, "New select options of connector {} were not kept: {}",
                          connector.connector_id.str(), e.what());
    }
  }
  if (outcome.rows_skipped_invalid > 0) {
    outcome.status = RunOutcome::Partial;
    outcome.message = std::to_string(outcome.rows_skipped_invalid) +
                      " record(s) skipped \u2014 first reason: " + first_reason.value_or("");
  }
  return outcome;
}

Uuid run_loaded_connector(pg::Pool& pool, const ApiConnector& connector, const Outbound& outbound,
                          std::stop_token stop) {
  namespace store = api_connector_service;
  const auto run = store::start_run(pool, connector.connector_id, "api", connector.user_id);
  const std::string cursor = generated_datetime(
      std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()));
  const auto start = std::chrono::steady_clock::now();
  std::optional<ConnectorRunOutcome> outcome;
  std::string failure;
  try {
    outcome = execute(pool, connector.user_id, connector, run.run_id, outbound, stop);
  } catch (const connector_row_lock::ConnectorGone&) {
    // Deleted while it ran: its run record went with it, and nothing landed.
    throw AppError::not_found("not found");
  } catch (const AppError& e) {
    failure = e.display();
  } catch (const pg::Error& e) {
    failure = AppError::database(e).display();
  } catch (const std::exception& e) {
    failure = AppError::internal(e.what()).display();
  }
  store::RunClose close;
  close.duration_ms = elapsed_ms(start);
  if (outcome) {
    close.status = outcome->status;
    close.http_status = outcome->http_status;
    close.rows_created = outcome->rows_created;
    close.rows_updated = outcome->rows_updated;
    close.rows_skipped_verified = outcome->rows_skipped_verified;
    close.rows_skipped_invalid = outcome->rows_skipped_invalid;
    close.error_message = outcome->message;
    close.raw_response = outcome->raw_response ? &*outcome->raw_response : nullptr;
    store::finish_run(pool, run.run_id, close);
    store::record_connector_outcome(pool, connector.connector_id, false, std::nullopt);
    if (connector.cursor_enabled) store::set_cursor(pool, connector.connector_id, cursor);
  } else {
    close.status = RunOutcome::Failed;
    close.error_message = failure;
    store::finish_run(pool, run.run_id, close);
    store::record_connector_outcome(pool, connector.connector_id, true, failure);
  }
  return run.run_id;
}

Uuid run_connector(pg::Pool& pool, const Uuid& user_id, const Uuid& connector_id, const Outbound& outbound,
                   std::stop_token stop) {
  const auto connector = api_connector_service::get_connector(pool, user_id, connector_id);
  return run_loaded_connector(pool, connector, outbound, stop);
}

models::api_connector::PreviewResult preview_connector(const Uuid& user_id, const ApiConnector& connector,
                                                       std::size_t sample_size, pg::Pool& pool,
                                                       const Outbound& outbound, std::stop_token stop) {
  models::api_connector::PreviewResult result;
  auto [status, body] = fetch_raw(user_id, std::nullopt, pool, connector, outbound, stop);
  result.http_status = status;
  std::vector<FieldMappingEntry> entries;
  try {
    entries = mapping_entries(connector.field_mapping, "Invalid field mapping: ");
  } catch (const AppError& e) {
    result.mapping_error = e.text();
  }
  std::vector<bj::value> records;
  if (!platform::text::trim(connector.response_parser).empty()) {
    try {
      records = extract_records(body, connector.response_parser);
    } catch (const AppError& e) {
      result.parse_error = e.display();
    }
  }
  result.record_count = records.size();
  const bool validate = !connector.target_entity_type_id.is_nil();
  const auto context = mapping_now(std::nullopt);
  for (std::size_t i = 0; i < records.size() && i < sample_size; ++i) {
    models::api_connector::PreviewRecord sampled;
    auto mapped = map_record(records[i], entries, context);
    sampled.raw = std::move(records[i]);
    if (!mapped.ok()) {
      sampled.skip_reason = std::move(mapped.error);
    } else {
      if (validate) {
        try {
          rows::dry_run_insert(pool, user_id, connector.target_entity_type_id, mapped.object, "feed");
        } catch (const AppError& e) {
          sampled.would_fail = e.display();
        }
      }
      sampled.mapped = std::move(mapped.object);
    }
    result.sample.push_back(std::move(sampled));
  }
  result.raw_response = std::move(body);
  return result;
}

models::api_connector::OnDemandResult call_connector(const Uuid& user_id, const ApiConnector& connector,
                                                     const std::optional<SuppliedValues>& supplied,
                                                     std::size_t limit, pg::Pool& pool,
                                                     const Outbound& outbound, std::stop_token stop) {
  models::api_connector::OnDemandResult result;
  auto [status, body] = fetch_raw(user_id, supplied, pool, connector, outbound, stop);
  result.http_status = status;
  std::vector<bj::value> records;
  if (!platform::text::trim(connector.response_parser).empty()) {
    try {
      records = extract_records(body, connector.response_parser);
    } catch (const AppError& e) {
      result.parse_error = e.display();
    }
  }
  result.record_count = records.size();
  if (records.size() > limit) records.resize(limit);
  std::optional<std::vector<FieldMappingEntry>> entries;
  try {
    entries = platform::json::read<std::vector<FieldMappingEntry>>(connector.field_mapping);
  } catch (const std::exception&) {
  }
  if (entries && !entries->empty()) {
    const auto context = mapping_now(std::nullopt);
    std::vector<bj::object> mapped;
    for (const auto& record : records)
      if (auto m = map_record(record, *entries, context); m.ok()) mapped.push_back(std::move(m.object));
    result.mapped = std::move(mapped);
  }
  result.records = std::move(records);
  result.raw_response = std::move(body);
  return result;
}

}  // namespace zarvo_backend::services::api_connector_executor
