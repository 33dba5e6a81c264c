#pragma once
// The one value that holds what the backend shares between requests and background
// work. Built once at start-up and never changed: whatever changes lives inside a
// shared member with its own synchronisation, so copies are cheap and safe.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "abort_handles.hpp"
#include "agent/streams.hpp"
#include "connection_registry.hpp"
#include "interjection_channels.hpp"
#include "mcp_process_pool.hpp"
#include "models/sync/sync_notification.hpp"
#include "platform/net_address.hpp"
#include "platform/pg.hpp"
#include "services/files/file_watcher.hpp"
#include "services/integrations/oauth_states.hpp"
#include "services/integrations/provider_endpoints.hpp"
#include "services/workflows/workflow_run_streams.hpp"

namespace platform::jwt {
class PublicKey;
}

namespace zarvo_llm_core::provider {
class LlmProvider;
}

namespace zarvo_backend {

namespace services::process_gate {
class ProcessGate;
}
namespace services::transform_service {
struct TransformLimits;
}
namespace auth {
struct OidcKey;
}
namespace llm::remote {
class GatewayClient;
}
namespace agent::background_process {
class BackgroundProcessRegistry;
std::shared_ptr<BackgroundProcessRegistry> new_registry();
}  // namespace agent::background_process

namespace services::llm_resolution {
struct LlmSources;
}

namespace services::connector_runners {
class ConnectorRunners;
}

namespace services::outbox {
class LiveConversationRefresh;
}
namespace agent::turns {
std::shared_ptr<services::outbox::LiveConversationRefresh> new_live_refresh();
}
namespace services::browser {
class BrowserSessionRegistry;
}  // namespace services::browser

namespace services::scheduler_events {
class SchedulerEventRing;
std::shared_ptr<SchedulerEventRing> new_ring();
}  // namespace services::scheduler_events

namespace mcp::sse {
class SessionMap;
std::shared_ptr<SessionMap> new_session_map();
}  // namespace mcp::sse

struct AppState {
  std::shared_ptr<platform::pg::Pool> pool;  // the default database
  std::string database_url;
  std::string snapshots_dir;
  // The private PostgreSQL installation's programs (pg_dump, pg_restore).
  std::string pg_bin_dir;
  std::shared_ptr<const connection_registry::ConnectionRegistry> connections;
  std::shared_ptr<services::process_gate::ProcessGate> process_gate;
  // The port the HTTP listener is bound to, set once the bind succeeded (0 before);
  // requests must name it in their Host header.
  std::shared_ptr<std::atomic<std::uint16_t>> server_port = std::make_shared<std::atomic<std::uint16_t>>(0);
  // Bearer-token verification keys (auth/claims.hpp). With an OIDC key requests carry
  // the provider's tokens; else with a local key, tokens signed ES256 by this
  // deployment; with neither (the desktop) the backend serves one local user.
  std::shared_ptr<const auth::OidcKey> oidc_key;
  std::shared_ptr<const platform::jwt::PublicKey> jwt_key;
  // The stop sources of running agent tasks, by object id (abort_handles.hpp).
  std::shared_ptr<AbortHandles> abort_handles = std::make_shared<AbortHandles>();
  // The maker's cloud gateway (llm/remote.hpp): when set, users' LLM calls, keys and
  // active provider go through it. The desktop leaves it empty.
  std::shared_ptr<const llm::remote::GatewayClient> gateway;
  // Live file changes: the broadcast channel the file-change WebSockets subscribe to, and
  // the watcher that feeds it (none when it could not be created at start-up).
  FileChangeSender file_change_tx = platform::broadcast<FileChangeNotification>(kFileChangeCapacity);
  std::shared_ptr<services::file_watcher::FileWatcher> file_watcher;
  // Received row changes: the row push tells every sync WebSocket session through it.
  SyncNotificationSender sync_tx = platform::broadcast<SyncNotification>(kSyncNotificationCapacity);
  // How long a sync WebSocket session waits for a client frame before it looks at the channel.
  std::chrono::milliseconds sync_ws_poll = std::chrono::milliseconds(50);
  // The remote check's and the initial push's requests (all of them ZARVO_SYNC_REMOTE_TIMEOUT_MS
  // when that is set).
  SyncRemoteTimeouts sync_remote_timeouts;
  // The processes the agent's background-process tools started (agent/background_process.hpp).
  std::shared_ptr<agent::background_process::BackgroundProcessRegistry> background_processes =
      agent::background_process::new_registry();
  // The provider of users without LLM settings, built from the environment at start-up.
  std::shared_ptr<const zarvo_llm_core::provider::LlmProvider> default_llm;
  // The event streams of running conversation turns (agent/streams.hpp).
  std::shared_ptr<agent::streams::ConversationStreamRegistry> streams =
      std::make_shared<agent::streams::ConversationStreamRegistry>();
  // The event streams of running workflow runs (services/workflows/workflow_run_streams.hpp).
  std::shared_ptr<services::workflow_run_streams::WorkflowRunRegistry> workflow_runs =
      std::make_shared<services::workflow_run_streams::WorkflowRunRegistry>();
  // How long a workflow run's event stream stays silent before it writes a keep-alive comment:
  // the answer of the run start, and that of a client attached to a running run.
  std::chrono::milliseconds run_start_keep_alive = std::chrono::seconds(15);
  std::chrono::milliseconds run_stream_keep_alive = std::chrono::seconds(15);
  // The interjection queues of running conversation turns.
  std::shared_ptr<InterjectionChannels> interjection_channels = std::make_shared<InterjectionChannels>();
  // The live browser sessions and their gate of 3 (services/browser/browser_session.hpp); set
  // at start-up.
  std::shared_ptr<services::browser::BrowserSessionRegistry> browser_sessions;
  // The MCP server processes held by conversations.
  std::shared_ptr<McpProcessPool> mcp_pool = default_mcp_pool();
  // The open sessions of the built-in MCP server and their bounds (mcp/sse.hpp).
  std::shared_ptr<mcp::sse::SessionMap> mcp_sessions = mcp::sse::new_session_map();
  // The time bounds of transform runs; none: the product's defaults.
  std::shared_ptr<const services::transform_service::TransformLimits> transform_limits;
  // The scheduler's latest events (services/schedules/scheduler_events.hpp).
  std::shared_ptr<services::scheduler_events::SchedulerEventRing> scheduler_events =
      services::scheduler_events::new_ring();
  // The connector runs that connector schedules fire (services/schedules/connector_runners.hpp);
  // none until the connector subsystems provide them.
  std::shared_ptr<services::connector_runners::ConnectorRunners> connector_runners;
  // The refresh of a cached conversation that an approved outbox action uses
  // (agent/turns/conversation_refresh.hpp), and the time-out of an approved "http_request".
  std::shared_ptr<services::outbox::LiveConversationRefresh> live_refresh = agent::turns::new_live_refresh();
  std::chrono::milliseconds outbox_http_timeout = std::chrono::seconds(30);

  // Outbound (outbound_environment.hpp): the base addresses of the web tools' services (their
  // public endpoints unless the environment names others) and the address ranges that pass the
  // outbound screen whatever their class (ZARVO_OUTBOUND_ALLOW_CIDRS; none by default), all
  // filled once at start-up.
  std::string gemini_base_url = "https://generativelanguage.googleapis.com";
  // The video site's oEmbed host, asked for video titles (ZARVO_OEMBED_URL).
  std::string oembed_base_url = "https://www.youtube.com";
  std::string exa_api_base_url = "https://api.exa.ai";
  std::string exa_mcp_base_url = "https://mcp.exa.ai";
  // The web host of the video site's player endpoint (youtube_transcript_fetcher).
  std::string youtube_base_url = "https://www.youtube.com";
  std::vector<platform::net::Cidr> outbound_allow;
  // The OAuth integrations' provider endpoints and time-outs, and the pending OAuth states of
  // the process (services/integrations/oauth_states.hpp).
  services::integrations::ProviderEndpoints integration_endpoints;
  std::shared_ptr<services::oauth_states::OAuthStates> oauth_states =
      std::make_shared<services::oauth_states::OAuthStates>();

  // What resolving a user's LLM client needs of the process: the default database, the
  // default provider and the gateway.
  services::llm_resolution::LlmSources llm_sources() const;
};

namespace connection_registry {
// The request's pool: its ResolvedConnection's, else the default connection's.
inline std::shared_ptr<platform::pg::Pool> db_pool(const platform::http::Request& request,
                                                   const AppState& state) {
  return db_pool(request, *state.connections);
}
}  // namespace connection_registry

}  // namespace zarvo_backend
