// The MCP server's records and dispatch without a database: the exact reply texts, how
// requests and tool-call params read, the catalogue and its schemas, and parse_uuid.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <set>

#include "mcp/protocol.hpp"
#include "mcp/server.hpp"
#include "mcp/tools.hpp"

namespace {

namespace bj = boost::json;
namespace protocol = zarvo_backend::mcp::protocol;
namespace tools = zarvo_backend::mcp::tools;
using protocol::JsonRpcRequest;
using protocol::JsonRpcResponse;
using protocol::ToolCallResult;

// Shape faults throw platform::json::ReadError here, before a server is involved, so reply() can
// be given just text that reads as a request.
JsonRpcRequest request(std::string_view text) {
  return platform::json::parse<JsonRpcRequest>(text);
}

// Sends one request through a fresh server and gives back the exact reply text. The database
// argument is null and the user is random, so this suits requests that are answered without
// touching stored data. "none" stands for an empty optional; a real reply is a JSON object, so the
// two cannot be confused.
std::string reply(std::string_view text) {
  zarvo_backend::mcp::server::McpServer server(nullptr, platform::Uuid::v4());
  auto r = server.handle_request(request(text));
  return r ? r->to_json() : "none";
}

TEST(McpProtocol, RepliesAreWrittenExactly) {
  // The texts are compared byte for byte, so member order is fixed too. An absent id leaves the
  // member out altogether; it is not written as null.
  EXPECT_EQ(JsonRpcResponse::success(std::nullopt, bj::object()).to_json(),
            R"({"jsonrpc":"2.0","result":{}})");
  EXPECT_EQ(JsonRpcResponse::error_reply(bj::value(3), -32601, "Method not found").to_json(),
            R"({"jsonrpc":"2.0","id":3,"error":{"code":-32601,"message":"Method not found"}})");
  EXPECT_EQ(JsonRpcResponse::invalid_params(bj::value("a"), "m").to_json(),
            R"({"jsonrpc":"2.0","id":"a","error":{"code":-32602,"message":"m"}})");

  // The value travels as indented JSON inside a string, so its line breaks and quotes are escaped
  // again when the outer object is serialized. A successful result carries no isError member,
  // while an error carries it as true.
  auto pretty = ToolCallResult::json(bj::object{{"a", 1}});
  EXPECT_EQ(bj::serialize(pretty.to_value()), R"({"content":[{"text":"{\n  \"a\": 1\n}","type":"text"}]})");
  EXPECT_EQ(bj::serialize(ToolCallResult::error("bad").to_value()),
            R"({"content":[{"text":"bad","type":"text"}],"isError":true})");
}

TEST(McpProtocol, RequestsReadAsTheyAreGiven) {
  // A null id reads the same as an absent one, which is why the null-id ping in the method table
  // is answered without an id.
  EXPECT_FALSE(request(R"({"jsonrpc":"2.0","method":"ping","id":null})").id);
  // The version has to be a string but its value is not compared, and an unknown member is
  // ignored.
  EXPECT_EQ(request(R"({"jsonrpc":"1.0","method":"x","id":"s","extra":1})").id, bj::value("s"));
  // The array form is read by position: version, id, then method. Params may be left off the end.
  EXPECT_EQ(request(R"(["2.0", 4, "ping"])").method, "ping");
  // In turn: no version, no method, a version that is a number, an array whose first element is an
  // object where the version string belongs, and a bare string.
  for (const char* bad : {R"({"method":"ping"})", R"({"jsonrpc":"2.0"})", R"({"jsonrpc":2,"method":"ping"})",
                          R"([{"jsonrpc":"2.0","method":"ping"}])", R"("ping")"}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(request(bad), platform::json::ReadError);
  }
  // Tool-call params take the array form as well, name first. Arguments left off the end stay an
  // empty optional, with no empty object put in their place.
  auto params = platform::json::read<protocol::ToolCallParams>(bj::parse(R"(["list_entity_types"])"));
  EXPECT_EQ(params.name, "list_entity_types");
  EXPECT_FALSE(params.arguments);
}

TEST(McpProtocol, MethodsAnswerByTheirTable) {
  struct Case {
    const char* request;
    std::string reply;  // "none": nothing goes to the stream
  };
  // An id decides whether an unknown method is answered: with one it gets -32601, without one
  // nothing is sent. Ping differs, since it is answered even without an id. Method names match by
  // exact case, and initialize answers with the server's own protocol version whatever the client
  // asked for. Null params count as missing.
  const Case cases[] = {
      {R"({"jsonrpc":"2.0","id":7,"method":"ping"})", R"({"jsonrpc":"2.0","id":7,"result":{}})"},
      {R"({"jsonrpc":"2.0","method":"ping"})", R"({"jsonrpc":"2.0","result":{}})"},
      {R"({"jsonrpc":"2.0","id":null,"method":"ping"})", R"({"jsonrpc":"2.0","result":{}})"},
      {R"({"jsonrpc":"2.0","id":{"k":[1]},"method":"ping"})",
       R"({"jsonrpc":"2.0","id":{"k":[1]},"result":{}})"},
      {R"({"jsonrpc":"2.0","method":"notifications/initialized"})", "none"},
      {R"({"jsonrpc":"2.0","method":"no/such"})", "none"},
      {R"({"jsonrpc":"2.0","id":"x","method":"Ping"})",
       R"({"jsonrpc":"2.0","id":"x","error":{"code":-32601,"message":"Method not found"}})"},
      {R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2099-01-01"}})",
       R"({"jsonrpc":"2.0","id":1,"result":{"capabilities":{"tools":{"listChanged":false}},)"
       R"("protocolVersion":"2024-11-05","serverInfo":{"name":"zarvo-mcp-server","version":"0.1.0"}}})"},
      {R"({"jsonrpc":"2.0","id":2,"method":"tools/call"})",
       R"({"jsonrpc":"2.0","id":2,"error":{"code":-32602,"message":"Missing params for tools/call"}})"},
      {R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":null})",
       R"({"jsonrpc":"2.0","id":2,"error":{"code":-32602,"message":"Missing params for tools/call"}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    EXPECT_EQ(reply(c.request), c.reply);
  }
  // The text is spliced in as raw JSON. The first case lacks a name, the second is no container,
  // and the third has one element more than the two that the array form takes.
  for (const char* bad_params : {R"({"arguments":{}})", R"("list_entity_types")", R"(["a", {}, 3])"}) {
    SCOPED_TRACE(bad_params);
    auto text =
        reply(std::string(R"({"jsonrpc":"2.0","id":5,"method":"tools/call","params":)") + bad_params + "}");
    auto error = bj::parse(text).at("error");
    EXPECT_EQ(error.at("code"), -32602);
    EXPECT_TRUE(std::string(error.at("message").as_string()).starts_with("Invalid tool call params: "))
        << text;
  }
  // For a value of the wrong kind the message names the expected type. The search leaves the
  // wording around that name free.
  auto as_string = bj::parse(reply(R"({"jsonrpc":"2.0","id":5,"method":"tools/call","params":"x"})"));
  EXPECT_NE(std::string(as_string.at("error").at("message").as_string()).find("struct ToolCallParams"),
            std::string::npos);
}

TEST(McpProtocol, TheCatalogueListsFourteenToolsWithTheirSchemas) {
  // The null database is enough here, because the catalogue does not depend on stored rows.
  auto list = bj::parse(reply(R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})")).at("result").at("tools");
  // The order is part of the check: each name is compared with the tool at the same index, and the
  // description check at the end relies on search_rows being at index 9.
  const std::vector<std::string> names = {"list_entity_types",  "get_entity_type",   "create_entity_type",
                                          "update_entity_type", "list_entity_rows",  "get_entity_row",
                                          "create_entity_row",  "update_entity_row", "delete_entity_row",
                                          "search_rows",        "list_templates",    "get_template",
                                          "list_workflows",     "get_workflow"};
  // Fatal on a mismatch, since the loop below indexes the reply by the length of this list.
  ASSERT_EQ(list.as_array().size(), names.size());
  std::map<std::string, bj::value> by_name;
  for (std::size_t i = 0; i < names.size(); ++i) {
    const auto& tool = list.as_array()[i].as_object();
    EXPECT_EQ(tool.at("name").as_string(), names[i]);
    EXPECT_FALSE(tool.at("description").as_string().empty());
    const auto& schema = tool.at("inputSchema").as_object();
    EXPECT_EQ(schema.at("type"), "object");
    EXPECT_TRUE(schema.at("properties").is_object());
    // Every required name is a property.
    for (const auto& r : schema.at("required").as_array())
      EXPECT_TRUE(schema.at("properties").as_object().contains(r.as_string())) << names[i];
    by_name[names[i]] = tool.at("inputSchema");
  }
  // A tool without arguments still sends an empty properties object and an empty required array.
  for (const char* bare : {"list_entity_types", "list_templates", "list_workflows"})
    EXPECT_EQ(bj::serialize(by_name[bare]), R"({"properties":{},"required":[],"type":"object"})");
  EXPECT_EQ(bj::serialize(by_name["search_rows"].at("required")), R"(["entity_type_id","field","query"])");
  EXPECT_EQ(bj::serialize(by_name["update_entity_row"].at("required")), R"(["row_id"])");
  EXPECT_EQ(bj::serialize(by_name["create_entity_type"].at("required")), R"(["name","field_definitions"])");
  // The type is a list of two, so the schema admits an explicit null beside a string.
  EXPECT_EQ(
      bj::serialize(by_name["update_entity_type"].at("properties").at("mcp_prompt_row_template").at("type")),
      R"(["string","null"])");
  const auto& kinds = by_name["create_entity_type"]
                          .at("properties")
                          .at("field_definitions")
                          .at("items")
                          .at("properties")
                          .at("field_type")
                          .at("enum")
                          .as_array();
  // The count is fatal because the last two entries are read by index. Adding a kind means
  // changing the count, and also the indices if it goes before the end.
  ASSERT_EQ(kinds.size(), 30u);
  EXPECT_EQ(kinds[28], "rrule");
  EXPECT_EQ(kinds[29], "uid");
  // The create tool describes each field definition down to its kinds; the update tool gives no
  // element schema for the same property.
  EXPECT_FALSE(
      by_name["update_entity_type"].at("properties").at("field_definitions").as_object().contains("items"));
  EXPECT_EQ(list.as_array()[9].at("description"),
            "Search rows in an entity type by matching a field value. Returns rows where the specified field "
            "contains the search term (case-insensitive text match) with pagination. Default limit is 20.");
}

TEST(McpProtocol, ParseUuidNamesTheMemberAndTheFault) {
  struct Case {
    const char* args;
    std::string text;  // empty: reads
  };
  // The first four are spellings of one UUID: hyphenated, upper case without hyphens, braced, and
  // as a URN. A number, a null or arguments that are no object count as a missing field, while a
  // string that does not parse is reported as invalid.
  const Case cases[] = {
      {R"({"row_id":"6f1c1f0e-2f7a-4d6e-9b9a-2d8c3f2e1a00"})", ""},
      {R"({"row_id":"6F1C1F0E2F7A4D6E9B9A2D8C3F2E1A00"})", ""},
      {R"({"row_id":"{6f1c1f0e-2f7a-4d6e-9b9a-2d8c3f2e1a00}"})", ""},
      {R"({"row_id":"urn:uuid:6f1c1f0e-2f7a-4d6e-9b9a-2d8c3f2e1a00"})", ""},
      {R"({})", "Missing required field: row_id"},
      {R"({"row_id":5})", "Missing required field: row_id"},
      {R"({"row_id":null})", "Missing required field: row_id"},
      {R"([1])", "Missing required field: row_id"},
      {R"({"row_id":"nope"})", "Invalid UUID for row_id: UUID parsing failed: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    auto got = tools::parse_uuid(bj::parse(c.args), "row_id");
    if (c.text.empty()) {
      ASSERT_TRUE(std::holds_alternative<platform::Uuid>(got));
      // Whichever spelling came in, the result prints in lower case with hyphens.
      EXPECT_EQ(std::get<platform::Uuid>(got).str(), "6f1c1f0e-2f7a-4d6e-9b9a-2d8c3f2e1a00");
    } else {
      ASSERT_TRUE(std::holds_alternative<ToolCallResult>(got));
      const auto& r = std::get<ToolCallResult>(got);
      EXPECT_EQ(r.is_error, true);
      // A prefix match, so the parser's detail after "UUID parsing failed: " is left open.
      EXPECT_TRUE(r.content.at(0).text.starts_with(c.text)) << r.content.at(0).text;
    }
  }
}

}  // namespace
