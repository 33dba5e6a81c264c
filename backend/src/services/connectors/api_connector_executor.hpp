#pragma once
// What an API connector does: its request built from the stored template (declared parameters,
// placeholders, the secret from the vault) and sent through the outbound screen; the records its
// `response_parser` selects in the answer, each mapped onto the fields of the target type; the
// run that lands them as rows (append or upsert) and records its outcome; the dry run that
// writes nothing; and the on-demand call of the agent.

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "models/integrations/api_connector.hpp"
#include "platform/uuid.hpp"
#include "services/outbound_url.hpp"

namespace platform::pg {
class Pool;
}

namespace zarvo_backend::services::api_connector_executor {

// A mapped record (field name to value, keys in ascending byte order), or why it failed.
struct Mapped {
  boost::json::object object;
  std::string error;
  bool ok() const { return error.empty(); }
};

// Applies the entries in order; the first failing entry fails the whole record.
Mapped map_record(const boost::json::value& record,
                  const std::vector<models::api_connector::FieldMappingEntry>& entries,
                  const models::api_connector::MappingContext& context);

// The text form of a value: "" for null, a string's own text, else its compact JSON text.
std::string value_to_string(const boost::json::value& value);

// The texts of the match keys of a mapped record, in the order of `match_keys`; none when one is
// missing (a null member counts, as "").
std::optional<std::vector<std::string>> key_tuple(const boost::json::object& mapped,
                                                  const std::vector<std::string>& match_keys);

// The records of an answer: the elements of the array that the first selected node is, or that
// node when it is an object. Throws AppError: bad request for a query that does not parse or a
// scalar node, internal when the query selects nothing.
std::vector<boost::json::value> extract_records(const boost::json::value& response, std::string_view parser);
// The same, moving the records out of an answer the caller no longer needs.
std::vector<boost::json::value> extract_records(boost::json::value&& response, std::string_view parser);

// The text of a time as generated "datetime" values are written: RFC 3339 with "+00:00" and 0,
// 3, 6 or 9 fraction digits.
std::string generated_datetime(models::api_connector::MappingTime now);

// ---- Requests ---------------------------------------------------------------------------------

// How a connector's requests may go out: the outbound screen's policy (every hop vetted and
// pinned) and the bounds of one request.
struct Outbound {
  outbound_url::OutboundPolicy policy;
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(10)};
  // The whole exchange, every redirect and the body included.
  std::chrono::milliseconds request_timeout{std::chrono::seconds(120)};
  std::size_t body_cap = 64 * 1024 * 1024;
};

// Values an on-demand caller gives, by parameter name.
using SuppliedValues = std::map<std::string, std::string>;
// One text per declared parameter.
using ParamValues = std::map<std::string, std::string>;

// The declared parameters' values: the supplied one, else the default's text, else "" for an
// optional one. A `parameters` value that is not a list of parameters counts as none. Throws
// AppError bad request "Missing required parameter '<name>'".
ParamValues resolve_param_values(const models::api_connector::ApiConnector& connector,
                                 const std::optional<SuppliedValues>& supplied);

// Where a substituted text goes: a URL gets its values percent-encoded (all but the unreserved
// characters), so a value cannot add a query member, a fragment or a path.
enum class Placement { Text, Url };

// {{cursor}}, {{last_run_at}} (RFC 3339 with "+00:00") and then each {{parameter}} replaced; a
// placeholder without a value stays as it stands.
std::string substitute_templates(std::string_view template_text,
                                 const models::api_connector::ApiConnector& connector,
                                 const ParamValues& values, Placement placement = Placement::Text);

// The body template with the placeholders replaced inside its strings (member names and
// values), never in its JSON text: a value holding quotes stays one string. Keys sorted.
boost::json::value substitute_body(const boost::json::value& body_template,
                                   const models::api_connector::ApiConnector& connector,
                                   const ParamValues& values);

// The answer to a connector's request.
struct ConnectorResponse {
  int status = 0;
  std::optional<std::string> content_type;
  // Empty when the status was outside 2xx and the caller did not want error bodies.
  std::string body;
};

// Builds the request and sends it: GET, or POST when `http_method` is exactly "POST" (then with
// the substituted body template); string headers in name order, substituted; the secret of
// the vault entry `auth_credential_ref` (bearer, basic, api_key in a header or the query). Every
// hop passes the outbound screen; a hop to another origin goes without the secret's header.
// Throws AppError: bad request for the parameter, and "ApiConnector request failed: …" for a
// request never sent (a URL that does not parse, a host without an address, an address or a
// redirect the screen refuses, a header name or value it could not carry); internal "Bad
// auth_type '…'", "ApiConnector auth is configured but no credential is referenced",
// "ApiConnector credential '…' not found", "ApiConnector request failed: …" (a transport
// failure, the time-out, a body over the cap); the vault's errors.
ConnectorResponse build_and_send(const platform::Uuid& user_id, platform::pg::Pool& pool,
                                 const models::api_connector::ApiConnector& connector,
                                 const std::optional<SuppliedValues>& supplied, const Outbound& outbound,
                                 std::stop_token stop = {}, bool read_error_bodies = true);

// The body as text: the byte-order mark, else the Content-Type's charset, else UTF-8; bytes that
// do not decode become U+FFFD.
std::string decoded_body(const ConnectorResponse& response);

// The status and the body as JSON (the body's text as a JSON string when it is not JSON);
// nothing is written. Throws as build_and_send.
std::pair<std::uint16_t, boost::json::value> fetch_raw(const platform::Uuid& user_id,
                                                       const std::optional<SuppliedValues>& supplied,
                                                       platform::pg::Pool& pool,
                                                       const models::api_connector::ApiConnector& connector,
                                                       const Outbound& outbound, std::stop_token stop = {});

// ---- Runs -------------------------------------------------------------------------------------

struct ConnectorRunOutcome {
  models::api_connector::RunOutcome status = models::api_connector::RunOutcome::Completed;
  std::int32_t http_status = 0;
  std::int32_t rows_created = 0;
  std::int32_t rows_updated = 0;
  std::int32_t rows_skipped_verified = 0;
  std::int32_t rows_skipped_invalid = 0;
  std::optional<std::string> message;
  std::optional<boost::json::value> raw_response;
};

// Fetches, extracts, maps and lands the records of one run, without touching its run record or
// the connector. The rows land in one transaction, each record in a savepoint of its own (a
// failing record is skipped); an upsert run holds the connector's advisory lock from before it
// reads the target's rows until the commit, so two runs of one connector land one after the
// other. Throws AppError for what ends the run.
ConnectorRunOutcome execute(platform::pg::Pool& pool, const platform::Uuid& user_id,
                            const models::api_connector::ApiConnector& connector,
                            const platform::Uuid& run_id, const Outbound& outbound,
                            std::stop_token stop = {});

// One run of the user's connector: its run record opened, `execute`, the record closed with the
// outcome (or 'failed' with the error's display text), the failure count kept, and the cursor
// moved to the run's start after a run that did not fail. Gives the run id, also for a failed
// run; throws AppError for a missing connector and for failures to record the run.
platform::Uuid run_connector(platform::pg::Pool& pool, const platform::Uuid& user_id,
                             const platform::Uuid& connector_id, const Outbound& outbound,
                             std::stop_token stop = {});
// The same for a connector already loaded (the scheduler's sync loads it itself).
platform::Uuid run_loaded_connector(platform::pg::Pool& pool,
                                    const models::api_connector::ApiConnector& connector,
                                    const Outbound& outbound, std::stop_token stop = {});

// ---- Dry runs ---------------------------------------------------------------------------------

// Records a preview samples.
inline constexpr std::size_t kPreviewSampleSize = 10;

// Sends the request once, extracts the records and maps the first `sample_size`; with a target
// type each mapped sample is tried with dry_run_insert (rolled back). Writes nothing. Throws
// only when the request cannot be built, sent or read.
models::api_connector::PreviewResult preview_connector(const platform::Uuid& user_id,
                                                       const models::api_connector::ApiConnector& connector,
                                                       std::size_t sample_size, platform::pg::Pool& pool,
                                                       const Outbound& outbound, std::stop_token stop = {});

// The agent's on-demand call: the request with the caller's values, the records (at most
// `limit` of them) and, unless the mapping is empty or unreadable, their mapped objects (those
// whose mapping fails left out). Writes nothing.
models::api_connector::OnDemandResult call_connector(const platform::Uuid& user_id,
                                                     const models::api_connector::ApiConnector& connector,
                                                     const std::optional<SuppliedValues>& supplied,
                                                     std::size_t limit, platform::pg::Pool& pool,
                                                     const Outbound& outbound, std::stop_token stop = {});

}  // namespace zarvo_backend::services::api_connector_executor
