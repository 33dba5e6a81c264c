#pragma once
// Fixtures of the API connector tests: a user with types and stored connectors on the suite's
// database, and the outbound settings that let requests reach fakes on loopback addresses.

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <string>

#include "backend/entity_test_support.hpp"
#include "backend/llm/settings/settings_api_support.hpp"
#include "models/integrations/api_connector.hpp"
#include "platform/json.hpp"
#include "platform/net_address.hpp"
#include "platform/pg.hpp"
#include "services/connectors/api_connector_executor.hpp"
#include "services/connectors/api_connector_service.hpp"
#include "support/pg_harness.hpp"

namespace zarvo_connector_test {

namespace bj = boost::json;
namespace pg = platform::pg;
namespace ac = zarvo_backend::models::api_connector;
namespace store = zarvo_backend::services::api_connector_service;
namespace executor = zarvo_backend::services::api_connector_executor;
using platform::Uuid;

// Requests may reach every loopback address (the fakes listen on 127.0.0.1 and 127.0.0.2).
inline executor::Outbound loopback_outbound() {
  executor::Outbound outbound;
  outbound.policy.allow = platform::net::parse_cidr_list("127.0.0.0/8");
  return outbound;
}

// A connector stored for `user` from a create body given as JSON text.
inline ac::ApiConnector stored_connector(pg::Pool& pool, const Uuid& user, const std::string& body) {
  return store::create_connector(pool, user, platform::json::parse<ac::CreateConnectorRequest>(body));
}

inline std::int64_t count_of(pg::Pool& pool, const std::string& sql,
                             std::initializer_list<pg::Param> params = {}) {
  return pool.exec(sql, params).one().get<std::int64_t>(0);
}

}  // namespace zarvo_connector_test
