/*
 * Supplies the section layout of working documents, either built in or read from the project
 * folder, and renders it as prompt text. Loading first tries to put the built-in template on disk,
 * then reads whatever stands there, and ends in the built-in one when nothing readable is found.
 */
#include "services/conversations/working_doc_template.hpp"

#include <stdexcept>

#include "platform/json_record.hpp"
#include "services/conversations/qelmar_project.hpp"

namespace zarvo_backend::services::working_doc_template {

ZARVO_JSON_RECORD_IMPL(DocSection)
ZARVO_JSON_RECORD_IMPL(WorkingDocTemplate)

namespace fs = std::filesystem;

WorkingDocTemplate default_template() {
  // Filled by position, so each section's five strings must stay in the order icon, title, type,
  // hint, placeholder; being all strings, a swapped pair would still compile.
  return {
      "Default coding workflow",
      "Standard task planning and execution tracking.",
      {
          {"🎯", "Task", "text", "What am I doing? Why? What's the success criteria?",
           "Port the users routes from Actix-web to Axum so every existing endpoint test still passes"},
          {"🏗️", "Architecture", "text", "Which systems/files are affected? What's the blast radius?",
           "Affects: backend/src/routes/users.rs, backend/src/lib.rs"},
          {"📋", "Plan", "list", "Ordered steps. Mark dependencies: '1. Refactor X (blocks step 3)'",
           "1. Port route handlers (dep for 2)"},
          {"✅", "Checkpoints", "checklist", "What has been verified? Set done=true when confirmed.",
           "Run cargo check"},
          {"📝", "Log", "log", "What was tried, what worked, errors encountered.",
           "Error: the trait `FromRequest` is not implemented for `HttpRequest` — Axum has no such "
           "extractor"},
      }};
}

std::string format_prompt_section(const WorkingDocTemplate& t) {
  std::string out = "## Working Document\n\n";
  out += t.description + "\n\n";
  out += "Maintain a working document using `update_working_doc` with these sections:\n\n";
  // The section's type is not shown to the agent. The Checkpoints section gives "✅ **Checkpoints**
  // — What has been verified? …" followed by "_Example: Run cargo check_" on an indented line.
  for (const auto& s : t.sections)
    out += s.icon + " **" + s.title + "** — " + s.hint + "\n   _Example: " + s.placeholder + "_\n\n";
  out +=
      "The document is shown to you at the start of each turn. Update it as your understanding evolves. "
      "Before "
      "editing, clarify task + architecture. During editing, log decisions and errors. After editing, mark "
      "checkpoints.\n\n";
  return out;
}

WorkingDocTemplate load_template(const fs::path& root) {
  namespace qelmar = qelmar_project;
  // A link at this name counts as existing, so no file is made; the read below refuses the link
  // and the built-in template applies.
  if (!qelmar::project_file_exists(root, kTemplateFile)) {
    try {
      qelmar::create_project_file(root, kTemplateFile, platform::json::to_string_pretty(default_template()));
    } catch (const std::exception&) {
      // The built-in template is used from memory.
    }
  }
  // Read back even right after creating it, so that a file another process made meanwhile takes
  // effect.
  auto text = qelmar::read_project_file(root, kTemplateFile);
  if (!text) return default_template();
  try {
    return platform::json::parse<WorkingDocTemplate>(*text);
  } catch (const std::runtime_error& e) {
    throw std::runtime_error(std::string("Invalid template: ") + e.what());
  }
}

}  // namespace zarvo_backend::services::working_doc_template
