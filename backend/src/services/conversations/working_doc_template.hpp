#pragma once
// The template of working documents in force for a project: which sections the agent's
// working document should have, with a hint and an example each. Kept in
// `.qelmar/working_doc.json` of the project root, written with the built-in template when
// missing.

#include <boost/describe/class.hpp>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/json.hpp"

namespace zarvo_backend::services::working_doc_template {

inline constexpr const char* kTemplateFile = "working_doc.json";

struct DocSection {
  std::string icon;
  std::string title;
  std::string type;
  std::string hint;
  std::string placeholder;
  bool operator==(const DocSection&) const = default;
};
BOOST_DESCRIBE_STRUCT(DocSection, (), (icon, title, type, hint, placeholder))
ZARVO_JSON_RECORD(DocSection)

struct WorkingDocTemplate {
  std::string name;
  std::string description;
  std::vector<DocSection> sections;
  bool operator==(const WorkingDocTemplate&) const = default;
};
BOOST_DESCRIBE_STRUCT(WorkingDocTemplate, (), (name, description, sections))
ZARVO_JSON_RECORD(WorkingDocTemplate)

// The built-in template: "Default coding workflow" with Task, Architecture, Plan,
// Checkpoints and Log.
WorkingDocTemplate default_template();

// The "## Working Document" prompt section of the template.
std::string format_prompt_section(const WorkingDocTemplate& t);

// The template in force for `root`. A missing file is first created with the built-in
// template (a failure to create it is ignored); a file that cannot be read gives the
// built-in template. Throws std::runtime_error "Invalid template: …" for a file that is not
// a template. The file is never followed through a link, nor written through one.
WorkingDocTemplate load_template(const std::filesystem::path& root);

}  // namespace zarvo_backend::services::working_doc_template
