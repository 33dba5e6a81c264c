#pragma once
// Answers of the Gemini API's streamed generation as it writes them, for the fake server:
// each payload is one "data: " line ending in CRLF, then an empty CRLF line.
//
//   server.push(zarvo_test::Reply::sse(gemini_wire::lookup_example()));
//   server.push(gemini_wire::error_reply(429, "RESOURCE_EXHAUSTED", "Quota exceeded"));

#include <boost/json/value.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/fake_llm_server.hpp"

namespace zarvo_test::gemini_wire {

// "data: <payload>\r\n\r\n".
std::string data_line(std::string_view payload);

// A payload of one candidate with these parts, and optionally its finish reason and usage.
struct Usage {
  unsigned prompt = 0;
  unsigned candidates = 0;
};
std::string candidate(boost::json::array parts, std::optional<std::string> finish_reason = std::nullopt,
                      std::optional<Usage> usage = std::nullopt);

boost::json::value text_part(std::string_view text);
// A function call; without `args` the call has no "args" member.
boost::json::value call_part(std::string_view name, std::optional<boost::json::value> args);

// "Hi"; a call of "lookup" with args {"q":"x"}; finish reason STOP with usage 12 and 5.
std::vector<std::string> lookup_example();

// The service's JSON error body: {"error":{"code","message","status"}}.
std::string error_body(int status, std::string_view status_name, std::string_view message);
// An answer with that body and status.
Reply error_reply(int status, std::string_view status_name, std::string_view message);

}  // namespace zarvo_test::gemini_wire
