/*
 * Turns focused rows, retrieval chunks and recorded workflows into text for the model, and stores
 * the first two in a conversation as a synthetic tool call followed by its result. The builders
 * return a JSON tool input, a text or both; the persist functions pass these to save_context_pair,
 * which writes the two messages through the session service. A failed read costs a row, a type
 * name or the whole block, and the persist functions swallow a failed save, so neither stops the
 * conversation. A preset's MCP servers are also recorded on the session here and resolved into
 * launches.
 */
#include "agent/turns/conversation_context.hpp"

#include <fmt/format.h>
#include <algorithm>
#include <boost/json/value.hpp>
#include <unordered_map>

#include "agent/context/context_blocks.hpp"
#include "error.hpp"
#include "mcp_process_pool.hpp"
#include "platform/json.hpp"
#include "platform/log.hpp"
#include "platform/pg.hpp"
#include "services/agent_config/tool_preset_service.hpp"
#include "services/conversations/agent_session_service.hpp"
#include "services/entities/entity_type_service.hpp"
#include "services/mcp/mcp_server_service.hpp"
#include "services/rows/entity_row_service.hpp"
#include "services/search/rag_search_service.hpp"
#include "services/workflows/workflow_run_setup.hpp"

namespace zarvo_backend::agent::turns {

namespace pg = platform::pg;
namespace log = platform::log;
namespace store = services::agent_session_service;
using error::AppError;
using models::rag::AttachableChunk;

namespace {

constexpr std::string_view kContextTarget = "zarvo_backend::agent::turns";

// Strips trailing blanks and line ends in place; a text of nothing else becomes empty. The empty
// check must come first, since back() on an empty string is undefined.
void trim_end(std::string& text) {
  while (!text.empty() &&
         (text.back() == ' ' || text.back() == '\n' || text.back() == '\r' || text.back() == '\t'))
    text.pop_back();
}

// A value that cannot be written becomes an empty object, so one bad row or tool input does not
// cost the text around it.
std::string pretty(const boost::json::value& value) {
  try {
    return platform::json::to_string_pretty(value);
  } catch (const std::exception&) {
    return "{}";
  }
}

// Keeps the given order and any duplicates, so the list shows exactly what was requested.
boost::json::array id_strings(const std::vector<platform::Uuid>& ids) {
  boost::json::array out;
  out.reserve(ids.size());
  for (const auto& id : ids) out.emplace_back(id.str());
  return out;
}

}  // namespace

// Builds both views of the rows in one pass: `rows` for the tool input and `body` for the text.
// Every id adds an entry to both, readable or not, so the two stay in step; a repeated id is read
// and listed again.
std::optional<std::pair<boost::json::object, std::string>> render_focused_rows_block(
    pg::Pool& pool, const platform::Uuid& user_id, const std::vector<platform::Uuid>& row_ids) {
  if (row_ids.empty()) return std::nullopt;
  // Type names already looked up, by type id: five rows of two types cost two lookups. A failed
  // lookup is kept as "Unknown" too and is not retried for the next row of that type.
  std::unordered_map<platform::Uuid, std::string> type_names;
  boost::json::array rows;
  std::string body;
  // Counts the rows that could be read, which only decides whether there is a block at all. With
  // three ids and one unreadable row it ends at 2, while the heading and "count" still say 3, as
  // they use the requested ids.
  std::size_t read = 0;
  for (const auto& id : row_ids) {
    models::orchestration::CustomEntityRow row;
    try {
      row = services::entity_row_service::get_entity_row(pool, user_id, id);
    } catch (const std::exception&) {
      // The placeholder has the same keys as a readable row plus "missing", with null data, so a
      // reader of the list can tell it from a row whose data is an empty object.
      rows.emplace_back(boost::json::object{
          {"data", nullptr}, {"missing", true}, {"row_id", id.str()}, {"type_name", "Unknown"}});
      body += "Row `" + id.str() + "`: not found or not accessible.\n\n";
      continue;
    }
    auto cached = type_names.find(row.entity_type_id);
    if (cached == type_names.end()) {
      std::string name = "Unknown";
      try {
        name = services::entity_type_service::get_entity_type(pool, row.entity_type_id, user_id).name;
      } catch (const std::exception&) {
      }
      cached = type_names.emplace(row.entity_type_id, std::move(name)).first;
    }
    body += "### " + cached->second + " (row `" + row.row_id.str() + "`)\n```json\n" + pretty(row.data) +
            "\n```\n\n";
    rows.emplace_back(
        boost::json::object{{"data", row.data}, {"row_id", row.row_id.str()}, {"type_name", cached->second}});
    ++read;
  }
  // With nothing but placeholders the block would ground the conversation on no data, so it is
  // dropped whole.
  if (read == 0) return std::nullopt;
  std::string text =
      row_ids.size() == 1
          ? std::string("This conversation is grounded on the following row:\n\n")
          : fmt::format("This conversation is grounded on the following {} rows:\n\n", row_ids.size());
  text += body;
  // Each entry ends with a blank line to part it from the next; the last one's is removed here.
  trim_end(text);
  boost::json::object input{
      {"count", row_ids.size()}, {"row_ids", id_strings(row_ids)}, {"rows", std::move(rows)}};
  return std::make_pair(std::move(input), std::move(text));
}

boost::json::array chunk_descriptions(const std::vector<AttachableChunk>& chunks,
                                      std::uint32_t start_number) {
  boost::json::array out;
  out.reserve(chunks.size());
  // Wider than `start_number`, so counting up from a high start does not wrap at 32 bits.
  std::uint64_t n = start_number;
  for (const auto& chunk : chunks) {
    // Absent breadcrumbs stay null and an empty list stays an empty array; the text form shows no
    // arrow for either.
    boost::json::value breadcrumbs = nullptr;
    if (chunk.breadcrumbs) {
      boost::json::array list;
      for (const auto& crumb : *chunk.breadcrumbs) list.emplace_back(crumb);
      breadcrumbs = std::move(list);
    }
    out.emplace_back(boost::json::object{{"breadcrumbs", std::move(breadcrumbs)},
                                         {"chunk_id", chunk.chunk_id.str()},
                                         {"content", chunk.content},
                                         {"n", n++},
                                         {"source_kind", chunk.source_kind},
                                         {"source_ref", chunk.source_ref},
                                         {"title", chunk.title}});
  }
  return out;
}

// Must be given the same chunks and start number as chunk_descriptions, because the `[N]` in this
// text and "n" in the tool input are counted separately. With start 4 and two chunks, both yield 4
// and 5.
std::string render_attach_context_body(const std::vector<AttachableChunk>& chunks,
                                       std::uint32_t start_number) {
  std::int64_t total = 0;
  for (const auto& chunk : chunks) total += chunk.token_count;
  std::string text = fmt::format("Context attached: {} chunk{} · ~{} tokens.\n\n", chunks.size(),
                                 chunks.size() == 1 ? "" : "s", total);
  text +=
      "REMINDER: Each source below has a `Source [N]:` header. Every sentence in your final response that "
      "uses "
      "information from a source MUST end with the corresponding `[N]` marker (e.g. `Iterate in small loops "
      "[1].`). Multi-source on one span: `[1][3]`. Do not paraphrase a source without citing it — the user "
      "clicks "
      "markers to verify and navigate to the underlying file or entity row.";
  std::uint64_t n = start_number;
  for (const auto& chunk : chunks) {
    text += fmt::format("\n\n---\n\nSource [{}]: {}", n++, chunk.title);
    if (chunk.breadcrumbs && !chunk.breadcrumbs->empty())
      text += " → " + fmt::format("{}", fmt::join(*chunk.breadcrumbs, " › "));
    text += "\n" + chunk.content;
  }
  return text;
}

// Walks the recorded steps in array order; "step_order" only supplies the printed number and does
// not sort. Steps that are not objects, have no string "step_type" or are of another type are left
// out, and a `steps` value that is no array leaves just the opening and the closing line.
std::string build_workflow_playbook(const models::agent::AgentWorkflow& workflow) {
  namespace playbook = services::unified_workflow_run_service::playbook;
  std::string text = playbook::opening(workflow.name, workflow.description);
  if (const auto* steps = workflow.steps.if_array()) {
    for (const auto& element : *steps) {
      const auto* step = element.if_object();
      if (!step) continue;
      const auto* type = step->if_contains("step_type");
      if (!type || !type->is_string()) continue;
      std::int64_t number = 0;
      // Both integer kinds are checked because boost::json stores a number as signed or unsigned.
      // An order of 3 prints as 3; a missing, negative or non-integer one prints as 0.
      if (const auto* order = step->if_contains("step_order")) {
        if (order->is_uint64()) number = static_cast<std::int64_t>(order->get_uint64());
        if (order->is_int64() && order->get_int64() >= 0) number = order->get_int64();
      }
      if (type->get_string() == "tool_call") {
        const auto* tool = step->if_contains("tool_name");
        const auto* input = step->if_contains("tool_input");
        // A step without a usable tool name is kept and shown as "?", and a missing input is
        // passed as an empty string.
        text += playbook::tool_call_step(
            number, tool && tool->is_string() ? std::string_view(tool->get_string()) : "?",
            "inputs similar to", input ? pretty(*input) : "");
      } else if (type->get_string() == "user_prompt") {
        const auto* content = step->if_contains("content");
        if (!content || !content->is_string() || content->get_string().empty()) continue;
        text += playbook::user_prompt_step(number, content->get_string());
      }
    }
  }
  text += playbook::kAdaptLine;
  return text;
}

// The search runs over the growing list, so repeats within `added` are dropped as well: [A, B]
// with [B, C, C] gives [A, B, C]. Repeats already in `first` stay.
std::vector<platform::Uuid> merge_skill_ids(std::vector<platform::Uuid> first,
                                            const std::vector<platform::Uuid>& added) {
  for (const auto& id : added)
    if (std::find(first.begin(), first.end(), id) == first.end()) first.push_back(id);
  return first;
}

void save_context_pair(pg::Pool& pool, const platform::Uuid& session_id, const std::string& id,
                       const std::string& name, boost::json::object input, std::string text) {
  // Keys are sorted so that the stored input does not depend on the order in which a caller filled
  // the object.
  boost::json::value sorted(std::move(input));
  platform::json::sort_keys(sorted);
  auto [call, result] = zarvo_backend::agent::context_blocks::make_pair(
      id, name, std::move(text), std::nullopt, std::move(sorted.as_object()));
  // The call is saved before its result, since the result answers the call by its id and must
  // follow it in the conversation.
  store::save_message(pool, session_id, "assistant", platform::json::write(call.content));
  store::save_message(pool, session_id, "user", platform::json::write(result.content));
}

bool persist_focused_rows(pg::Pool& pool, const platform::Uuid& user_id, const platform::Uuid& session_id,
                          const std::vector<platform::Uuid>& row_ids) {
  // Rendering catches its own read errors, so an empty result here means no ids or no readable
  // row.
  auto block = render_focused_rows_block(pool, user_id, row_ids);
  if (!block) return false;
  try {
    save_context_pair(pool, session_id, "focused_rows_" + session_id.str(), "focused_rows",
                      std::move(block->first), std::move(block->second));
  } catch (const std::exception&) {
    // The conversation stands without its grounding rows.
  }
  log::info(kContextTarget, "focused_rows: persisted {} grounding row(s) for new session {}", row_ids.size(),
            session_id.str());
  return true;
}

std::size_t persist_attached_chunks(pg::Pool& pool, const platform::Uuid& user_id,
                                    const platform::Uuid& session_id,
                                    const std::vector<platform::Uuid>& chunk_ids) {
  if (chunk_ids.empty()) return 0;
  std::vector<AttachableChunk> chunks;
  try {
    chunks = services::rag_search_service::fetch_chunks_for_attach(pool, user_id, chunk_ids);
  } catch (const std::exception&) {
    return 0;
  }
  if (chunks.empty()) return 0;
  // "chunk_ids" lists what was asked for and "chunks" what was found, so the first may be longer.
  // The start number 1 appears three times, here and in the text below, and has to change in all
  // of them together.
  boost::json::object input{
      {"chunk_ids", id_strings(chunk_ids)}, {"chunks", chunk_descriptions(chunks, 1)}, {"start_number", 1}};
  try {
    save_context_pair(pool, session_id, "attach_ctx_" + session_id.str(), "attach_context", std::move(input),
                      render_attach_context_body(chunks, 1));
  } catch (const std::exception&) {
    // The conversation stands without its attachments.
  }
  log::info(kContextTarget, "pre_attached_chunks: persisted {} chunks for new session {}", chunks.size(),
            session_id.str());
  return chunks.size();
}

// Works in three steps: read the preset, record its servers on the session, resolve their
// launches. The launches come from the preset's list and not from the session row, so a failed
// record does not change them.
McpLaunchList activate_preset_mcp_servers(pg::Pool& pool, const platform::Uuid& user_id,
                                          const platform::Uuid& session_id, const platform::Uuid& preset_id) {
  std::vector<platform::Uuid> servers;
  try {
    servers = services::tool_preset_service::get_preset(pool, user_id, preset_id).mcp_servers;
  } catch (const std::exception&) {
    return {};
  }
  if (servers.empty()) return {};
  try {
    store::update_session_active_mcp_servers(pool, session_id, user_id, servers);
  } catch (const std::exception&) {
    // The servers are still kept warm; the row only records them.
  }
  return services::mcp_server_service::resolve_stdio_launches(pool, user_id, servers);
}

}  // namespace zarvo_backend::agent::turns
