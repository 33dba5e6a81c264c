/*
 * Keeps large tool results in the database and gives back a small handle to put in their place.
 * persist cuts the body if needed, notes the cut in the summary, inserts the row and builds the
 * handle from the id the database returns; fetch later reads the row by that id within the same
 * conversation.
 */
#include "agent/blob_store.hpp"

#include <fmt/format.h>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

#include "platform/pg.hpp"

namespace zarvo_backend::agent::blob_store {

namespace pg = platform::pg;

std::string Handle::to_json() const {
  boost::json::object o;
  // The object keeps the order of insertion, so these assignments produce the name order of the
  // output.
  if (kind)
    o["kind"] = *kind;
  else
    o["kind"] = nullptr;
  o["ref_id"] = ref_id.str();
  o["size_bytes"] = size_bytes;
  o["status"] = status;
  o["summary"] = summary;
  return boost::json::serialize(o);
}

std::string_view cut_at_char_boundary(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  // text[end] is the first byte dropped. While it is a continuation byte (10xxxxxx) the cut lies
  // inside a character and moves back: "aé" is 61 C3 A9, so a limit of 2 moves to 1 and gives "a".
  std::size_t end = max_bytes;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

Handle persist(pg::Pool& pool, const platform::Uuid& session_id, std::string_view tool_use_id,
               std::string_view tool_name, std::uint32_t iteration, std::string summary,
               std::string_view body, std::string_view kind) {
  auto stored = cut_at_char_boundary(body, kMaxStoredBodyBytes);
  // The note is added before the insert, so the row and the handle carry the same summary.
  if (stored.size() < body.size()) {
    summary += fmt::format(" Only the first {} of the body's {} bytes were stored; the rest was dropped.",
                           stored.size(), body.size());
  }
  auto row =
      pool.exec(
              "INSERT INTO agent_tool_result_blobs (session_id, tool_use_id, tool_name, iteration, status, "
              "summary, body, size_bytes, kind) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9) RETURNING ref_id",
              {pg::uuid(session_id), pg::text(tool_use_id), pg::text(tool_name),
               pg::int4(static_cast<std::int32_t>(iteration)), pg::text("success"), pg::text(summary),
               pg::text(stored), pg::int4(static_cast<std::int32_t>(stored.size())), pg::text(kind)})
          .one();
  Handle handle;
  handle.ref_id = row.get<platform::Uuid>(0);
  handle.summary = std::move(summary);
  // Differs from the row for a cut body: the row holds the stored length, the handle the full one.
  // For 70 MiB that is 64 MiB and 70 MiB.
  handle.size_bytes = body.size();
  handle.kind = std::string(kind);
  return handle;
}

std::optional<ToolResultBlob> fetch(pg::Pool& pool, const platform::Uuid& session_id,
                                    const platform::Uuid& ref_id) {
  // Matching both ids makes a reference from another conversation look the same as an unknown one.
  auto row = pool.exec(
                     "SELECT ref_id, session_id, tool_name, status, summary, body, size_bytes, kind "
                     "FROM agent_tool_result_blobs WHERE session_id = $1 AND ref_id = $2",
                     {pg::uuid(session_id), pg::uuid(ref_id)})
                 .maybe_one();
  if (!row) return std::nullopt;
  return ToolResultBlob{row->get<platform::Uuid>("ref_id"),   row->get<platform::Uuid>("session_id"),
                        row->get<std::string>("tool_name"),   row->get<std::string>("status"),
                        row->get<std::string>("summary"),     row->get<std::string>("body"),
                        row->get<std::int32_t>("size_bytes"), row->get<std::optional<std::string>>("kind")};
}

}  // namespace zarvo_backend::agent::blob_store
