/*
 * Answers a peer's pull with a page of history entries and the content their rows have now, and
 * counts a user's history for the status view. pull_changes picks one of two page readers,
 * contents_of loads the rows type by type, and the two are joined by row id. The reads of one pull
 * share a repeatable-read snapshot, so the page, its xmin bound and the row contents agree.
 * cursor_text and read_cursor are inverses and must change together.
 */
#include "services/sync/sync_views.hpp"

#include <algorithm>
#include <map>

#include <boost/json.hpp>

#include "error.hpp"
#include "models/entities/orchestration_fields.hpp"
#include "services/rows/query_builder.hpp"
#include "services/sync/sync_time.hpp"

namespace zarvo_backend::services::sync_service {

namespace bj = boost::json;
namespace pg = platform::pg;
using error::AppError;
using platform::Timestamp;
using platform::Uuid;
using routes::sync::PullChange;
using routes::sync::SyncPullResponse;

namespace {

// entries_of reads these columns by position, so the order here and the indexes there go together.
// The text stops inside the WHERE clause for the page readers to append their own AND conditions,
// with $1 taken by the user.
constexpr std::string_view kPullColumns =
    "SELECT history_id, entity_row_id, entity_type_id, change_type, created_at, xact_id::text "
    "FROM entity_row_change_history WHERE user_id = $1 AND source <> 'sync' ";

struct Entry {
  Uuid history_id;
  Uuid row_id;
  Uuid entity_type_id;
  std::string change_type;
  Timestamp created_at;
  std::string xact_id;
};

std::vector<Entry> entries_of(const pg::Result& result) {
  std::vector<Entry> out;
  for (auto r : result)
    out.push_back({r.get<Uuid>(0), r.get<Uuid>(1), r.get<Uuid>(2), r.get<std::string>(3), r.get<Timestamp>(4),
                   r.get<std::string>(5)});
  return out;
}

// A commit-ordered position: the transaction id (decimal) and the history id of an entry.
struct Position {
  std::string xact_id;
  Uuid history_id;
};

std::string cursor_text(const Entry& e) {
  return e.xact_id + "." + e.history_id.str();
}

Position read_cursor(const std::string& text) {
  const auto dot = text.find('.');
  // An xid8 is an unsigned 64-bit number of at most 20 decimal digits, which bounds where the dot
  // can stand; a dot at 0 would leave the transaction id empty.
  if (dot == std::string::npos || dot == 0 || dot > 20) throw AppError::bad_request("Invalid cursor");
  const std::string xact = text.substr(0, dot);
  // A sign or letter is refused here as a bad request, before it could fail the ::xid8 cast in the
  // query.
  if (!std::all_of(xact.begin(), xact.end(), [](char c) { return c >= '0' && c <= '9'; }))
    throw AppError::bad_request("Invalid cursor");
  const auto id = Uuid::parse(text.substr(dot + 1));
  if (!id) throw AppError::bad_request("Invalid cursor");
  return {xact, *id};
}

// A row's content as the snapshot sees it, not as it was when an entry was written: two entries
// for one row carry the same content.
struct RowContent {
  bj::value data;
  bj::value field_metadata;
  std::optional<std::string> document;
};

// The current content of the page's rows, one statement per type.
std::map<Uuid, RowContent> contents_of(pg::Transaction& tx, const Uuid& user_id,
                                       const std::vector<Entry>& page) {
  std::map<Uuid, std::vector<Uuid>> rows_by_type;
  for (const auto& e : page) rows_by_type[e.entity_type_id].push_back(e.row_id);
  std::vector<Uuid> type_ids;
  for (const auto& [type, rows] : rows_by_type) type_ids.push_back(type);

  std::map<Uuid, RowContent> out;
  auto types = tx.exec(
      "SELECT entity_type_id, table_name, field_definitions::text FROM custom_entity_types "
      "WHERE user_id = $1 AND entity_type_id = ANY($2)",
      {pg::uuid(user_id), pg::uuid_array(type_ids)});
  // A type that is not the user's, or is gone, yields no record here, so its rows get no content
  // and go out empty.
  for (auto t : types) {
    const auto type_id = t.get<Uuid>(0);
    const auto table = t.get<std::optional<std::string>>(1);
    const auto& rows = rows_by_type[type_id];
    // Without a table name the type's rows lie as JSON in the shared table; otherwise they lie in
    // a table of their own, whose columns need the field definitions to be decoded.
    if (!table) {
      for (auto r :
           tx.exec("SELECT row_id, data::text, field_metadata::text, document FROM custom_entity_rows "
                   "WHERE user_id = $1 AND entity_type_id = $2 AND row_id = ANY($3)",
                   {pg::uuid(user_id), pg::uuid(type_id), pg::uuid_array(rows)}))
        out[r.get<Uuid>(0)] = {bj::parse(r.get<std::string>(1)), bj::parse(r.get<std::string>(2)),
                               r.get<std::optional<std::string>>(3)};
      continue;
    }
    const auto fields = models::orchestration::field_definitions_or_empty(bj::parse(t.get<std::string>(2)));
    try {
      // A failed statement aborts the whole PostgreSQL transaction. The savepoint confines the
      // failure to this type, so the loop can go on with the next one.
      tx.savepoint([&] {
        const auto result =
            tx.exec("SELECT * FROM " + pg::quote_ident(*table) + " WHERE user_id = $1 AND row_id = ANY($2)",
                    {pg::uuid(user_id), pg::uuid_array(rows)});
        // The decoder is built from the first row, which an empty result does not have.
        if (result.size() == 0) return;
        const query_builder::RowDecoder decoder(*result.begin(), fields);
        for (auto r : result) {
          auto row = decoder.entity_row(r, type_id);
          out[row.row_id] = {std::move(row.data), std::move(row.field_metadata), std::move(row.document)};
        }
      });
    } catch (const pg::Error&) {
      // A table dropped meanwhile: its rows are gone, and read as such.
    } catch (const AppError&) {
    }
  }
  return out;
}

}  // namespace

namespace {

// The page by entry time, `since` alone.
std::vector<Entry> page_by_time(pg::Transaction& tx, const Uuid& user_id, std::optional<Timestamp> since,
                                std::uint32_t limit, SyncPullResponse& out) {
  // One entry past the page tells whether the page's last run of equal times goes on.
  auto page =
      entries_of(tx.exec(std::string(kPullColumns) + "AND ($2::timestamptz IS NULL OR created_at > $2) "
                                                     "ORDER BY created_at, history_id LIMIT $3",
                         {pg::uuid(user_id), pg::timestamptz(since), pg::int8(std::int64_t{limit} + 1)}));
  if (page.size() > limit) {
    out.has_more = true;
    // The limit is at least 1 here because pull_changes answers 0 itself; the subtraction would
    // wrap otherwise.
    const Timestamp last = page[limit - 1].created_at;
    const bool run_goes_on = page[limit].created_at == last;
    page.pop_back();
    // The next pull asks for times strictly later than the last one sent, so a run split between
    // pages would lose its tail. With limit 2 and times 5, 5, 5, 5 the query below adds the other
    // two. With limit 3 and times 1, 2, 2, 2 the page is cut back to 1, and the next pull starts
    // with the 2s.
    if (run_goes_on && page.front().created_at == last) {
      // One run fills the page: it goes out whole, past the limit.
      auto rest = entries_of(
          tx.exec(std::string(kPullColumns) + "AND created_at = $2 AND history_id > $3 ORDER BY history_id",
                  {pg::uuid(user_id), pg::timestamptz(last), pg::uuid(page.back().history_id)}));
      page.insert(page.end(), rest.begin(), rest.end());
    } else if (run_goes_on) {
      // The run at the end goes on past the page: it comes whole in the next one.
      while (page.back().created_at == last) page.pop_back();
    }
  }
  return page;
}

// The page in commit order after `from`: entries of transactions below the snapshot's xmin
// only, which have all ended and are all visible to this snapshot.
std::vector<Entry> page_by_commit(pg::Transaction& tx, const Uuid& user_id,
                                  const std::optional<Position>& from, std::uint32_t limit,
                                  SyncPullResponse& out) {
  // The xmin is the oldest transaction id still running. With 100 open and 101 committed it is
  // 100, so the entries of 101 wait: a cursor already past 101 would skip what 100 adds later.
  // Comparing the pair lets a pull resume in the middle of one transaction's entries.
  auto page = entries_of(tx.exec(
      std::string(kPullColumns) + "AND xact_id < pg_snapshot_xmin(pg_current_snapshot()) "
                                  "AND ($2::xid8 IS NULL OR (xact_id, history_id) > ($2::xid8, $3::uuid)) "
                                  "ORDER BY xact_id, history_id LIMIT $4",
      {pg::uuid(user_id), from ? pg::text(from->xact_id) : pg::null(pg::oid::kText),
       from ? pg::uuid(from->history_id) : pg::null(pg::oid::kUuid), pg::int8(std::int64_t{limit} + 1)}));
  if (page.size() > limit) {
    out.has_more = true;
    // The extra entry only proves that more exist. Unlike in time order the cut may fall anywhere,
    // because the cursor names an exact entry.
    page.pop_back();
  }
  return page;
}

}  // namespace

SyncPullResponse pull_changes(pg::Pool& pool, const Uuid& user_id, std::optional<Timestamp> since,
                              std::uint32_t limit, const std::optional<std::string>& cursor) {
  // An empty cursor starts the commit order from the oldest entry.
  const bool by_commit = cursor.has_value();
  const std::optional<Position> from =
      cursor && !cursor->empty() ? std::optional<Position>(read_cursor(*cursor)) : std::nullopt;
  SyncPullResponse out;
  // Stays as given when the page is empty, so a peer that has caught up resumes from the same
  // position.
  if (by_commit) out.cursor = cursor;
  if (limit == 0) {
    out.has_more = true;
    return out;
  }
  try {
    auto tx = pool.begin();
    // Has to come before the first query, after which PostgreSQL refuses to change the isolation
    // level.
    tx.exec("SET TRANSACTION ISOLATION LEVEL REPEATABLE READ READ ONLY");
    const auto page = by_commit ? page_by_commit(tx, user_id, from, limit, out)
                                : page_by_time(tx, user_id, since, limit, out);
    const auto contents = contents_of(tx, user_id, page);
    tx.commit();
    out.changes.reserve(page.size());
    for (const auto& e : page) {
      PullChange change{e.history_id, e.entity_type_id, e.row_id,     e.change_type,
                        bj::object(), bj::object(),     std::nullopt, sync_time(e.created_at)};
      // The content is copied, not moved, since several entries may share one row. Without a match
      // the empty objects set above remain.
      if (auto found = contents.find(e.row_id); found != contents.end()) {
        change.data = found->second.data;
        change.field_metadata = found->second.field_metadata;
        change.document = found->second.document;
      }
      out.changes.push_back(std::move(change));
    }
    if (!page.empty()) {
      // The newest time of the page: in commit order a later entry may carry an earlier time.
      Timestamp latest = page.front().created_at;
      for (const auto& e : page) latest = std::max(latest, e.created_at);
      out.latest_timestamp = sync_time(latest);
      if (by_commit) out.cursor = cursor_text(page.back());
    }
  } catch (const pg::Error& e) {
    throw AppError::database(e);
  }
  return out;
}

// The two statements run without a common transaction, so a change written between them can show
// in the list and not in the counts.
routes::sync::SyncStatusResponse sync_status(pg::Pool& pool, const Uuid& user_id) {
  routes::sync::SyncStatusResponse out;
  try {
    for (auto r : pool.exec("SELECT sync_status, count(*) FROM entity_row_change_history WHERE user_id = $1 "
                            "GROUP BY sync_status",
                            {pg::uuid(user_id)})) {
      const auto status = r.get<std::optional<std::string>>(0);
      const auto n = r.get<std::int64_t>(1);
      // Each status is one group, so plain assignment is enough except for conflicts, which add up
      // two groups: 3 "conflict" and 2 "resolved" entries give 5.
      if (status == "pending")
        out.pending_count = n;
      else if (status == "synced")
        out.synced_count = n;
      else if (status == "conflict" || status == "resolved")
        out.conflict_count += n;
    }
    for (auto r : pool.exec("SELECT history_id, entity_row_id, entity_type_id, change_type, "
                            "COALESCE(sync_status, 'pending'), "
                            "source, created_at FROM entity_row_change_history WHERE user_id = $1 "
                            "ORDER BY created_at DESC, history_id DESC LIMIT 20",
                            {pg::uuid(user_id)}))
      out.recent_changes.push_back({r.get<Uuid>(0), r.get<Uuid>(1), r.get<Uuid>(2), r.get<std::string>(3),
                                    r.get<std::string>(4), r.get<std::string>(5),
                                    sync_time(r.get<Timestamp>(6))});
  } catch (const pg::Error& e) {
    throw AppError::database(e);
  }
  // The bound is strict: 100 pending entries give no warning, 101 do.
  out.queue_warning = out.pending_count > 100;
  return out;
}

}  // namespace zarvo_backend::services::sync_service
