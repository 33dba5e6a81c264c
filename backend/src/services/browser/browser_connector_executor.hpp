#pragma once
// What a browser connector does: its recorded web flow replayed in a headless browser (no user
// or model in the loop) to the records its terminal extraction reads off the last page; the run
// that replays in a fresh session under the replay egress policy, lands each record as a row
// stamped with the connector as its origin and records the outcome; and the preview that
// replays and maps without writing.
//
// Replay: the session's lock is held throughout; `{{name}}` placeholders in navigation URLs and
// typed texts take the values that `extract_bind` steps bound (and `cursor`, the connector's
// cursor value, when it has one); every wait is bounded polling with fixed limits. A failing
// step ends the replay with one line of text. A stop ends it at its next pause.

#include <boost/describe/class.hpp>
#include <boost/json/value.hpp>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <variant>
#include <vector>

#include "models/browser/browser_connector.hpp"
#include "models/browser/web_flow.hpp"
#include "platform/json.hpp"
#include "platform/net_address.hpp"
#include "platform/uuid.hpp"

namespace platform::pg {
class Pool;
}

namespace zarvo_backend::services::browser {
class BrowserSession;
class BrowserSessionRegistry;
}  // namespace zarvo_backend::services::browser

namespace zarvo_backend::services::browser_connector_executor {

// The records of a replay, or the text of why it failed.
using ReplayResult = std::variant<std::vector<boost::json::value>, std::string>;

// The text a replay ends with when it is stopped.
inline constexpr const char* kInterrupted = "interrupted";

// Asked before every step of a replay; what it throws ends the replay and goes on to the caller
// (a run's check that its connector is still there: connector_row_lock::ConnectorGone).
using BetweenSteps = std::function<void()>;

// Plays the flow in the session (only the connector's cursor value is read). Never touches the
// database itself.
ReplayResult replay_steps(browser::BrowserSession& session, const models::web_flow::WebFlow& flow,
                          const models::browser_connector::BrowserConnector& connector,
                          std::stop_token stop = {}, const BetweenSteps& between_steps = {});

// One line naming a target for messages: `role=button name~"Next" css="a.b"`, or
// "<empty matcher>".
std::string describe(const models::web_flow::ElementTarget& target);

// Where replays run: the session registry (its browser folder, its gate of 3) and the
// private ranges the process was started with (the only non-public addresses a replay may
// reach; never a user's live-session allow-list).
struct ReplayPlace {
  browser::BrowserSessionRegistry& registry;
  std::vector<platform::net::Cidr> startup_allow;
};

// The preview's sample size.
inline constexpr std::size_t kPreviewSample = 10;

struct BrowserPreview {
  std::size_t record_count = 0;
  std::vector<boost::json::value> sample;
  std::vector<boost::json::value> mapped_sample;
};
BOOST_DESCRIBE_STRUCT(BrowserPreview, (), (record_count, sample, mapped_sample))
ZARVO_JSON_RECORD(BrowserPreview)

// One run of the caller's connector; returns the run's id, also when the replay failed (the
// failure is on the run record and the connector). The session is ended and the run closed on
// every way out: a stop or an error after the run record was written closes it 'failed'
// ("interrupted", or the error's text). Before each step the connector is looked up again: one
// deleted meanwhile ends the replay there, lands nothing and answers not found. Throws
// AppError: not found "not found"; database.
platform::Uuid run_connector(platform::pg::Pool& pool, const platform::Uuid& user_id,
                             const platform::Uuid& connector_id, const ReplayPlace& place,
                             std::stop_token stop = {});

// The replay and mapping of the caller's connector without writing: the record count, the
// first 10 records and their mapped forms (a failed mapping as {"_mapping_error": text}), or
// the failure text ("Not found: not found" for a missing connector, also one deleted while it
// replays: the replay ends at its next step).
std::variant<BrowserPreview, std::string> preview(platform::pg::Pool& pool, const platform::Uuid& user_id,
                                                  const platform::Uuid& connector_id,
                                                  const ReplayPlace& place, std::stop_token stop = {});

}  // namespace zarvo_backend::services::browser_connector_executor
