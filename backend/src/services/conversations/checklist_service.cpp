/*
 * Stores each session's checklist as rows of one table and turns them into ChecklistItem values.
 * Writes that depend on other rows, which are adding, reordering and starting an item, run inside
 * with_conversation_lock, while the remaining functions go straight to the pool. Positions count
 * items of every status and only their relative order matters, so gaps left by a delete are
 * harmless to the listing. add_item and update_text store their text as given, so callers pass it
 * through checked_item_text first.
 */
#include "services/conversations/checklist_service.hpp"

#include <fmt/format.h>
#include <algorithm>

#include "error.hpp"
#include "platform/json_record.hpp"
#include "platform/pg.hpp"
#include "platform/text.hpp"
#include "services/conversations/agent_session_service.hpp"

namespace zarvo_backend::services::checklist_service {

namespace pg = platform::pg;
using error::AppError;
using platform::Uuid;

ZARVO_JSON_RECORD_IMPL(ChecklistItem)

namespace {

// Spliced into each SELECT and RETURNING whose row goes to item_from_row; a field added there
// needs its column here too. It is a constant, while caller values travel as $n parameters.
constexpr std::string_view kColumns =
    "item_id, session_id, position, text, status, triggering_tool_call_id, created_at, updated_at";

// Columns are read by name, so their order in the SQL does not matter, but the order of these
// initialisers must follow the member order of ChecklistItem. Swapping text and status would still
// compile, since both are strings.
ChecklistItem item_from_row(const pg::Row& row) {
  return {row.get<Uuid>("item_id"),
          row.get<Uuid>("session_id"),
          row.get<std::int32_t>("position"),
          row.get<std::string>("text"),
          row.get<std::string>("status"),
          row.get<std::optional<std::string>>("triggering_tool_call_id"),
          row.get<platform::Timestamp>("created_at"),
          row.get<platform::Timestamp>("updated_at")};
}

std::vector<ChecklistItem> items_of(const pg::Result& rows) {
  std::vector<ChecklistItem> items;
  items.reserve(rows.size());
  for (const auto& row : rows) items.push_back(item_from_row(row));
  return items;
}

// Unicode scalar values of valid UTF-8: every byte that does not continue a sequence.
std::size_t char_count(std::string_view text) {
  std::size_t n = 0;
  // The bytes are taken as unsigned, and those of the form 10xxxxxx are skipped. "é" is C3 A9: C3
  // counts, A9 masks to 80 and does not, which gives 1.
  for (unsigned char c : text)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

}  // namespace

// created_at settles the order when two items share a position.
std::vector<ChecklistItem> list_items(pg::Pool& pool, const Uuid& session_id) {
  return items_of(pool.exec(fmt::format("SELECT {} FROM agent_session_checklist_items WHERE session_id = $1 "
                                        "ORDER BY position ASC, created_at ASC",
                                        kColumns),
                            {pg::uuid(session_id)}));
}

// Active means the same two statuses that add_item counts against kMaxActiveItems; change both
// queries together.
std::vector<ChecklistItem> list_active_items(pg::Pool& pool, const Uuid& session_id) {
  return items_of(pool.exec(
      fmt::format("SELECT {} FROM agent_session_checklist_items WHERE session_id = $1 AND status IN "
                  "('pending', 'in_progress') ORDER BY position ASC, created_at ASC",
                  kColumns),
      {pg::uuid(session_id)}));
}

// Trimming comes before the count, so white space around the text does not use up the limit, and
// text made only of white space is refused as empty.
std::string checked_item_text(std::string_view text) {
  auto trimmed = platform::text::trim(text);
  if (trimmed.empty()) throw AppError::bad_request("Checklist Item text cannot be empty.");
  auto chars = char_count(trimmed);
  // The limit is in characters, not bytes: 200 two-byte letters take 400 bytes and still pass,
  // while 201 characters are refused.
  if (chars > kMaxItemChars)
    throw AppError::bad_request(
        fmt::format("Checklist Item text is too long ({} chars). Keep it under {}.", chars, kMaxItemChars));
  return std::string(trimmed);
}

// Both refusals, the full checklist and the unknown after_id, are thrown before the first write,
// so neither has shifted an item.
ChecklistItem add_item(pg::Pool& pool, const Uuid& session_id, std::string_view text,
                       const std::optional<Uuid>& after_id,
                       const std::optional<std::string>& triggering_tool_call_id) {
  return agent_session_service::with_conversation_lock(
      pool, session_id, [&](pg::Transaction& tx) -> ChecklistItem {
        // Done and skipped items are left out of the count, so finishing an item makes room for a
        // new one.
        auto active =
            tx.exec(
                  "SELECT COUNT(*) FROM agent_session_checklist_items WHERE session_id = $1 AND status IN "
                  "('pending', 'in_progress')",
                  {pg::uuid(session_id)})
                .one()
                .get<std::int64_t>(0);
        // With 19 active items the insert goes ahead and makes 20; with 20 it is refused.
        if (active >= kMaxActiveItems)
          throw AppError::conflict(fmt::format(
              "Checklist is full ({} active Items). Complete or skip an Item before adding another.",
              kMaxActiveItems));
        std::int32_t position = 0;
        if (after_id) {
          // The session is part of the condition, so an item of another session counts as not
          // found.
          auto row = tx.exec(
                           "SELECT position FROM agent_session_checklist_items WHERE session_id = $1 AND "
                           "item_id = $2",
                           {pg::uuid(session_id), pg::uuid(*after_id)})
                         .maybe_one();
          if (!row)
            throw AppError::bad_request("after_id " + after_id->str() +
                                        " not found in this Session's Checklist.");
          const auto after = row->get<std::int32_t>(0);
          // Opens a free slot before the insert; run afterwards, it would shift the new row as
          // well. With positions 0, 1, 2 and an insert after 0, the later items become 2 and 3 and
          // the new one takes 1.
          tx.exec(
              "UPDATE agent_session_checklist_items SET position = position + 1 WHERE session_id = $1 AND "
              "position "
              "> $2",
              {pg::uuid(session_id), pg::int4(after)});
          position = after + 1;
        } else {
          // MAX over no rows still returns one row holding NULL, hence one() with an optional; the
          // first item gets 0. MAX is used rather than a count because deletes leave gaps:
          // positions 0 and 2 give 3, where a count would give 2 again.
          auto highest =
              tx.exec("SELECT MAX(position) FROM agent_session_checklist_items WHERE session_id = $1",
                      {pg::uuid(session_id)})
                  .one()
                  .get<std::optional<std::int32_t>>(0);
          position = highest ? *highest + 1 : 0;
        }
        // item_id and the two timestamps are not in the INSERT list; RETURNING brings back what
        // the database filled in.
        auto item = item_from_row(
            tx.exec(fmt::format(
                        "INSERT INTO agent_session_checklist_items (session_id, position, text, status, "
                        "triggering_tool_call_id) VALUES ($1, $2, $3, 'pending', $4) RETURNING {}",
                        kColumns),
                    {pg::uuid(session_id), pg::int4(position), pg::text(text),
                     pg::text(triggering_tool_call_id)})
                .one());
        return item;
      });
}

// Accepts an item of any status, so a done or skipped one becomes active again.
ChecklistItem mark_in_progress(pg::Pool& pool, const Uuid& session_id, const Uuid& item_id) {
  return agent_session_service::with_conversation_lock(
      pool, session_id, [&](pg::Transaction& tx) -> ChecklistItem {
        auto row =
            tx.exec(fmt::format("SELECT {} FROM agent_session_checklist_items WHERE session_id = $1 AND "
                                "item_id = $2",
                                kColumns),
                    {pg::uuid(session_id), pg::uuid(item_id)})
                .maybe_one();
        if (!row) throw AppError::not_found("not found");
        auto item = item_from_row(*row);
        if (item.status == "in_progress") return item;
        // The other item is put back first, so the session does not hold two in-progress items
        // even between these two statements.
        tx.exec(
            "UPDATE agent_session_checklist_items SET status = 'pending', updated_at = NOW() WHERE "
            "session_id = $1 "
            "AND status = 'in_progress' AND item_id <> $2",
            {pg::uuid(session_id), pg::uuid(item_id)});
        item = item_from_row(
            tx.exec(fmt::format("UPDATE agent_session_checklist_items SET status = 'in_progress', "
                                "updated_at = NOW() WHERE session_id = $1 AND item_id = $2 "
                                "RETURNING {}",
                                kColumns),
                    {pg::uuid(session_id), pg::uuid(item_id)})
                .one());
        return item;
      });
}

// The status is written as given, so the caller must pass one of the values the header names. No
// position changes here, and the update touches a single row.
ChecklistItem set_terminal_status(pg::Pool& pool, const Uuid& session_id, const Uuid& item_id,
                                  std::string_view status) {
  auto changed =
      pool.exec(fmt::format("UPDATE agent_session_checklist_items SET status = $3, updated_at = NOW() "
                            "WHERE session_id = $1 AND item_id = $2 AND status <> $3 RETURNING {}",
                            kColumns),
                {pg::uuid(session_id), pg::uuid(item_id), pg::text(status)})
          .maybe_one();
  if (changed) return item_from_row(*changed);
  // No row from the UPDATE means either that the item already has this status or that it does not
  // exist; this read tells the two apart.
  auto row = pool.exec(fmt::format("SELECT {} FROM agent_session_checklist_items WHERE session_id = $1 AND "
                                   "item_id = $2",
                                   kColumns),
                       {pg::uuid(session_id), pg::uuid(item_id)})
                 .maybe_one();
  if (!row) throw AppError::not_found("not found");
  return item_from_row(*row);
}

// There is no condition on the status or the old text, so a finished item can be reworded, and
// updated_at moves even when the text is the same.
std::optional<ChecklistItem> update_text(pg::Pool& pool, const Uuid& session_id, const Uuid& item_id,
                                         std::string_view text) {
  auto row = pool.exec(fmt::format("UPDATE agent_session_checklist_items SET text = $3, updated_at = NOW() "
                                   "WHERE session_id = $1 AND item_id = $2 RETURNING {}",
                                   kColumns),
                       {pg::uuid(session_id), pg::uuid(item_id), pg::text(text)})
                 .maybe_one();
  if (!row) return std::nullopt;
  return item_from_row(*row);
}

// The current position, the highest one and the shift must all be read and written under the same
// lock, because the range to shift is computed from the values read.
std::optional<ChecklistItem> reorder_item(pg::Pool& pool, const Uuid& session_id, const Uuid& item_id,
                                          std::int32_t position) {
  return agent_session_service::with_conversation_lock(
      pool, session_id, [&](pg::Transaction& tx) -> std::optional<ChecklistItem> {
        auto current_row =
            tx.exec(
                  "SELECT position FROM agent_session_checklist_items WHERE session_id = $1 AND item_id = $2",
                  {pg::uuid(session_id), pg::uuid(item_id)})
                .maybe_one();
        if (!current_row) return std::nullopt;
        const auto current = current_row->get<std::int32_t>(0);
        const auto highest =
            tx.exec("SELECT MAX(position) FROM agent_session_checklist_items WHERE session_id = $1",
                    {pg::uuid(session_id)})
                .one()
                .get<std::optional<std::int32_t>>(0)
                .value_or(0);
        // With a highest position of 4, a request for 9 becomes 4 and one for -3 becomes 0. The
        // inner max keeps the upper bound from falling below 0, which std::clamp requires.
        const std::int32_t target = std::clamp(position, 0, std::max(highest, 0));
        // Compared after clamping, so asking to move the last item beyond the end also counts as
        // no move.
        if (target == current) {
          auto item = item_from_row(
              tx.exec(
                    fmt::format(
                        "SELECT {} FROM agent_session_checklist_items WHERE session_id = $1 AND item_id = $2",
                        kColumns),
                    {pg::uuid(session_id), pg::uuid(item_id)})
                  .one());
          return item;
        }
        if (current < target) {
          // Moving towards the end: from 1 to 3, the items at 2 and 3 step back to 1 and 2, which
          // frees 3.
          tx.exec(
              "UPDATE agent_session_checklist_items SET position = position - 1 WHERE session_id = $1 "
              "AND position > $2 AND position <= $3 AND item_id <> $4",
              {pg::uuid(session_id), pg::int4(current), pg::int4(target), pg::uuid(item_id)});
        } else {
          // Moving towards the start: from 3 to 1, the items at 1 and 2 step up to 2 and 3, which
          // frees 1.
          tx.exec(
              "UPDATE agent_session_checklist_items SET position = position + 1 WHERE session_id = $1 "
              "AND position >= $2 AND position < $3 AND item_id <> $4",
              {pg::uuid(session_id), pg::int4(target), pg::int4(current), pg::uuid(item_id)});
        }
        // Only the moved item gets a new updated_at; the shifted neighbours keep theirs.
        auto item = item_from_row(
            tx.exec(fmt::format("UPDATE agent_session_checklist_items SET position = $3, updated_at = NOW() "
                                "WHERE session_id = $1 AND item_id = $2 RETURNING {}",
                                kColumns),
                    {pg::uuid(session_id), pg::uuid(item_id), pg::int4(target)})
                .one());
        return item;
      });
}

// The gap this leaves needs no renumbering: lists sort by position, and add_item appends after the
// highest one.
bool delete_item(pg::Pool& pool, const Uuid& session_id, const Uuid& item_id) {
  return pool.exec("DELETE FROM agent_session_checklist_items WHERE session_id = $1 AND item_id = $2",
                   {pg::uuid(session_id), pg::uuid(item_id)})
             .rows_affected() > 0;
}

}  // namespace zarvo_backend::services::checklist_service
