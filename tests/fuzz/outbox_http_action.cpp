// The stored input of an "http_request" outbox action, which the user may edit while it waits,
// and the body of the answer it stores. The input is a content type, a line feed, the action's input
// as JSON text, a NUL and the body's bytes. The request read from any input names one of the five
// methods and only headers that can go on the wire; the stored body is valid UTF-8 without NUL,
// never longer than the stored part and its three dots, and whole when it fits.

#include <boost/json/parse.hpp>
#include <string>

#include "platform/text.hpp"
#include "services/review/outbox/outbound_call_actions.hpp"
#include "support/fuzz_input.hpp"

namespace outbox = zarvo_backend::services::outbox;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  zarvo_fuzz::Input in(data, size);
  const std::string content_type(in.part('\n'));
  const std::string input_text(in.part());
  const std::string body(in.rest());

  const std::string stored = outbox::stored_http_body(body, body.size(), content_type);
  ZARVO_FUZZ_CHECK(platform::text::is_valid_utf8(stored));
  ZARVO_FUZZ_CHECK(stored.find('\0') == std::string::npos);
  ZARVO_FUZZ_CHECK(stored.size() <= outbox::kStoredHttpBodyBytes + 3);
  // A short body that decodes to no more bytes than it has is stored whole.
  if (body.size() <= outbox::kStoredHttpBodyBytes / 3 && content_type.empty() &&
      platform::text::is_valid_utf8(body) && body.find('\0') == std::string::npos)
    ZARVO_FUZZ_CHECK(stored == body || body.starts_with("\xEF\xBB\xBF"));
  // A body read only in part is always marked as cut.
  const std::string partial = outbox::stored_http_body(body, body.size() + 1, content_type);
  ZARVO_FUZZ_CHECK(partial.size() >= 3 && partial.compare(partial.size() - 3, 3, "...") == 0);

  boost::system::error_code ec;
  const auto input = boost::json::parse(input_text, ec);
  if (ec) return 0;
  const auto read = outbox::read_http_action(input);
  const auto& method = read.request.method;
  ZARVO_FUZZ_CHECK(method == "GET" || method == "POST" || method == "PUT" || method == "PATCH" ||
                   method == "DELETE");
  for (const auto& [name, value] : read.request.headers) {
    ZARVO_FUZZ_CHECK(!name.empty());
    ZARVO_FUZZ_CHECK(name.find_first_of(" \t\r\n:") == std::string::npos);
    ZARVO_FUZZ_CHECK(value.find_first_of("\r\n") == std::string::npos);
    ZARVO_FUZZ_CHECK(value.find('\0') == std::string::npos);
  }
  return 0;
}
