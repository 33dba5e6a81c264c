/*
 * Puts extra project and session information at the head of an assembled context, each piece
 * shaped as a tool call with its result. add_context_blocks drives the work: it picks the first
 * write root, then runs the injectors whose session, database, root or error log is present. The
 * injectors here render their text, wrap it with make_pair and hand it to insert. Since insert
 * works at the head, the block built last is the first one the model reads, so the order of the
 * calls decides the order in the request.
 */
#include "agent/context/context_blocks.hpp"

#include <fmt/format.h>

#include "agent/code/project_map.hpp"
#include "agent/context/checklist_block.hpp"
#include "agent/context/experience_context.hpp"
#include "agent/context/pending_changes_block.hpp"
#include "agent/loop/error_log.hpp"
#include "agent/tool.hpp"
#include "platform/log.hpp"
#include "platform/text.hpp"
#include "platform/uuid.hpp"
#include "services/conversations/qelmar_project.hpp"
#include "services/conversations/working_doc_service.hpp"
#include "services/conversations/working_doc_template.hpp"

namespace zarvo_backend::agent::context_blocks {

namespace fs = std::filesystem;
namespace llm = zarvo_llm_core::types;
namespace log = platform::log;
namespace qelmar = services::qelmar_project;

namespace {

constexpr std::string_view kAgenticLoop = "zarvo_backend::agent::agentic_loop";

// The session field is left out of the log entry when there is no id.
void warn_failed(std::string_view message, const std::optional<platform::Uuid>& session_id,
                 const std::exception& e) {
  std::vector<log::Field> fields;
  if (session_id) fields.push_back(log::display("session_id", session_id->str()));
  fields.push_back(log::display("error", e.what()));
  log::emit(log::Level::Warn, kAgenticLoop, message, fields);
}

}  // namespace

std::string new_id(std::string_view prefix) {
  return std::string(prefix) + platform::Uuid::v4().str();
}

BlockPair make_pair(std::string id, std::string name, std::string text, std::optional<bool> is_error,
                    boost::json::object input) {
  // The call takes a copy of `id` and the result then takes the original by move. This order
  // matters, because both must carry the same id for the result to match its call.
  Message call{llm::Role::Assistant, {llm::ContentBlock::ToolUse{id, std::move(name), std::move(input)}}};
  Message result{llm::Role::User,
                 {llm::ContentBlock::ToolResult{std::move(id), std::move(text), is_error, std::nullopt}}};
  return {std::move(call), std::move(result)};
}

void insert(context_assembly::NextTurnContext& context, BlockPair pair) {
  // Starting from summary S and message M, inserting pair A gives S, A, M, and inserting B next
  // gives S, B, A, M. The cap keeps the position valid if the list is empty in spite of the flag.
  const std::size_t at = std::min<std::size_t>(context.leads_with_summary ? 1 : 0, context.messages.size());
  context.messages.insert(context.messages.begin() + static_cast<std::ptrdiff_t>(at),
                          {std::move(pair.first), std::move(pair.second)});
  // Two entries are added for the two messages so that both lists stay parallel. The position is
  // capped by this list's own length, which keeps the iterator within range if the list is
  // shorter.
  context.message_iterations.insert(
      context.message_iterations.begin() +
          static_cast<std::ptrdiff_t>(std::min(at, context.message_iterations.size())),
      2, std::nullopt);
}

void inject_project_config(context_assembly::NextTurnContext& context, const std::string& root) {
  std::optional<qelmar::ProjectConfig> config;
  try {
    // Any standard exception from loading ends the step without a log entry, and the request goes
    // out without this block.
    config = qelmar::load_config(root);
  } catch (const std::exception&) {
    return;
  }
  if (!config) return;
  std::string text = qelmar::format_config(*config);
  if (text.empty()) return;
  insert(context, make_pair(new_id("qelmar_config_"), "load_project_config", std::move(text)));
}

void inject_agent_instructions(context_assembly::NextTurnContext& context, const std::string& root) {
  auto head = qelmar::read_project_file_head(root, qelmar::kAgentInstructionsFile, kAgentInstructionsCap);
  if (!head || platform::text::trim(head->text).empty()) return;
  std::string text = std::move(head->text);
  // The arguments are evaluated before the append, so text.size() is the length of the shown part
  // without the note. It can be a little under the cap, as the cut falls on a character boundary.
  if (head->truncated)
    text += fmt::format(
        "\n\n[... .qelmar/AGENT.md truncated: the first {} of its {} bytes are shown. Keep the file under {} "
        "bytes, or read the rest with read_file.]",
        text.size(), head->size_bytes, kAgentInstructionsCap);
  insert(context, make_pair(new_id("agent_md_"), "load_agent_instructions", std::move(text)));
}

void inject_working_doc_template(context_assembly::NextTurnContext& context, const std::string& root) {
  services::working_doc_template::WorkingDocTemplate t;
  try {
    // Only loading is guarded. Once a template is loaded the block is inserted without a check for
    // empty text, unlike the configuration and the working document.
    t = services::working_doc_template::load_template(root);
  } catch (const std::exception&) {
    return;
  }
  insert(context, make_pair(new_id("wd_template_"), "working_doc_template",
                            services::working_doc_template::format_prompt_section(t)));
}

void inject_working_document(context_assembly::NextTurnContext& context, const tool::ToolContext& ctx) {
  if (!ctx.session_id || !ctx.db) return;
  std::string text;
  // Loading and rendering share one guard, so a failure in either leaves the context as it was.
  try {
    text = services::working_doc_service::load(*ctx.db, *ctx.session_id).format();
  } catch (const std::exception&) {
    return;
  }
  if (text.empty()) return;
  insert(context, make_pair(new_id("working_doc_"), "session_working_document", std::move(text)));
}

void add_context_blocks(context_assembly::NextTurnContext& context, const tool::ToolContext& ctx) {
  // Only the first write root supplies project blocks; any further roots are ignored here.
  const std::optional<std::string> root =
      ctx.write_roots.empty() ? std::nullopt : std::optional<std::string>(ctx.write_roots.front());

  if (ctx.session_id && ctx.db) {
    // Each of these steps has its own guard, so a failure in one is logged and the next still
    // runs.
    try {
      checklist_block::inject(*ctx.db, *ctx.session_id, context);
    } catch (const std::exception& e) {
      warn_failed("checklist_block injection failed — continuing without it", ctx.session_id, e);
    }
    try {
      pending_changes_block::inject(*ctx.db, ctx.user_id, *ctx.session_id, context);
    } catch (const std::exception& e) {
      warn_failed("pending_changes_block injection failed — continuing without it", ctx.session_id, e);
    }
  }
  if (root) {
    experience_context::inject_experience_index(*root, context);
    try {
      std::vector<fs::path> roots{fs::path(*root)};
      // A leading summary is passed as at least 1. Its estimate can round to 0, which would look
      // the same as having no summary at all.
      std::uint64_t summary_tokens =
          context.leads_with_summary ? std::max<std::uint32_t>(context.summary_tokens, 1) : 0;
      project_map::inject_project_map(roots, context.messages, context.message_iterations, summary_tokens);
    } catch (const std::exception& e) {
      warn_failed("project_map injection failed — continuing without it", std::nullopt, e);
    }
    inject_project_config(context, *root);
    inject_agent_instructions(context, *root);
  }
  if (ctx.error_log) error_log::inject_error_log(context, *ctx.error_log);
  // The template goes in before the working document, which places the document directly ahead of
  // it in the messages.
  if (root) inject_working_doc_template(context, *root);
  inject_working_document(context, ctx);
}

}  // namespace zarvo_backend::agent::context_blocks
