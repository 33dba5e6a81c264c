#pragma once
// Request bodies that the skills API and the recorded agent workflows read. They
// live in their areas' namespaces; their readers check nothing beyond the JSON shape.

#include <boost/describe/class.hpp>
#include <boost/json/value.hpp>
#include <optional>
#include <string>
#include <vector>

#include "platform/json.hpp"
#include "platform/uuid.hpp"

namespace zarvo_backend::routes::skills {

struct CreateSkillRequest {
  std::optional<std::string> name;
  std::optional<std::string> description;
  std::optional<std::string> body;
};
BOOST_DESCRIBE_STRUCT(CreateSkillRequest, (), (name, description, body))
ZARVO_JSON_RECORD(CreateSkillRequest)

struct UpdateSkillRequest {
  std::optional<std::string> name;
  std::optional<std::string> description;
  std::optional<std::string> body;
};
BOOST_DESCRIBE_STRUCT(UpdateSkillRequest, (), (name, description, body))
ZARVO_JSON_RECORD(UpdateSkillRequest)

}  // namespace zarvo_backend::routes::skills

namespace zarvo_backend::routes::agent {

// Partial change of a recorded agent workflow; "steps" is taken as any JSON value.
struct UpdateWorkflowRequest {
  std::optional<std::string> name;
  std::optional<std::string> description;
  std::optional<boost::json::value> steps;
};
BOOST_DESCRIBE_STRUCT(UpdateWorkflowRequest, (), (name, description, steps))
ZARVO_JSON_RECORD(UpdateWorkflowRequest)

struct RunWorkflowRequest {
  std::vector<platform::Uuid> input_row_ids;
};
BOOST_DESCRIBE_STRUCT(RunWorkflowRequest, (), (input_row_ids))
ZARVO_JSON_RECORD(RunWorkflowRequest)

}  // namespace zarvo_backend::routes::agent
