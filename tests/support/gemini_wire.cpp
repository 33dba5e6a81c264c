/*
 * Builds Gemini stream payloads and error answers as JSON text. Parts go into a candidate, which
 * is serialized and framed as one server-sent event, so its result can be sent as it is; error
 * bodies stay unframed because they are plain JSON answers.
 */
#include "support/gemini_wire.hpp"

#include <boost/json.hpp>

namespace zarvo_test::gemini_wire {

namespace bj = boost::json;

std::string data_line(std::string_view payload) {
  std::string out = "data: ";
  out += payload;
  out += "\r\n\r\n";
  return out;
}

// Absent options leave their members out altogether instead of writing null, as in a chunk from
// the middle of a stream. The total is summed here: usage 12 and 5 gives 17.
std::string candidate(bj::array parts, std::optional<std::string> finish_reason, std::optional<Usage> usage) {
  bj::object first{{"content", bj::object{{"parts", std::move(parts)}, {"role", "model"}}}, {"index", 0}};
  if (finish_reason) first["finishReason"] = *finish_reason;
  bj::object payload{{"candidates", bj::array{std::move(first)}}};
  if (usage) {
    payload["usageMetadata"] = bj::object{{"promptTokenCount", usage->prompt},
                                          {"candidatesTokenCount", usage->candidates},
                                          {"totalTokenCount", usage->prompt + usage->candidates}};
  }
  payload["modelVersion"] = "gemini-2.5-flash";
  return data_line(bj::serialize(payload));
}

bj::value text_part(std::string_view text) {
  return bj::object{{"text", text}};
}

// An absent `args` differs from an empty object, which would still be written as "args":{}.
bj::value call_part(std::string_view name, std::optional<bj::value> args) {
  bj::object call{{"name", name}};
  if (args) call["args"] = *args;
  return bj::object{{"functionCall", std::move(call)}};
}

// The finish reason and usage arrive with an empty text part, so a reader must cope with a last
// chunk that adds no text.
std::vector<std::string> lookup_example() {
  return {candidate({text_part("Hi")}), candidate({call_part("lookup", bj::object{{"q", "x"}})}),
          candidate({text_part("")}, "STOP", Usage{12, 5})};
}

std::string error_body(int status, std::string_view status_name, std::string_view message) {
  bj::object error{{"code", status}, {"message", message}, {"status", status_name}};
  return bj::serialize(bj::object{{"error", std::move(error)}});
}

Reply error_reply(int status, std::string_view status_name, std::string_view message) {
  return Reply::json(status, error_body(status, status_name, message));
}

}  // namespace zarvo_test::gemini_wire
