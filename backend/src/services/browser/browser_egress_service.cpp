#include "services/browser/browser_egress_service.hpp"

#include <fmt/format.h>

#include "error.hpp"
#include "platform/net_address.hpp"
#include "platform/text.hpp"

namespace zarvo_backend::services::browser_egress_service {

namespace pg = platform::pg;
using error::AppError;
using models::browser_egress::BrowserEgressEntry;
using models::browser_egress::kEntryColumns;
using platform::Uuid;

namespace {

constexpr std::size_t kLabelLimit = 200;

template <class F>
auto egress_statement(F&& run) {
  try {
    return run();
  } catch (const pg::Error& e) {
    throw AppError::database(e);
  }
}

}  // namespace

std::vector<BrowserEgressEntry> list_entries(pg::Pool& pool, const Uuid& user_id) {
  const auto rows = egress_statement([&] {
    return pool.exec(fmt::format("SELECT {} FROM browser_egress_allowlist WHERE user_id = $1 "
                                 "ORDER BY created_at DESC, entry_id DESC",
                                 kEntryColumns),
                     {pg::uuid(user_id)});
  });
  std::vector<BrowserEgressEntry> out;
  for (const auto& row : rows) out.push_back(BrowserEgressEntry::from_row(row));
  return out;
}

BrowserEgressEntry create_entry(pg::Pool& pool, const Uuid& user_id,
                                const models::browser_egress::CreateBrowserEgressEntryRequest& request) {
  platform::net::Cidr range;
  try {
    range = platform::net::parse_cidr(platform::text::trim(request.cidr));
  } catch (const std::invalid_argument& e) {
    throw AppError::bad_request(std::string("invalid CIDR range: ") + e.what());
  }
  std::optional<std::string> label = request.label;
  if (label && label->empty()) label.reset();
  if (label && platform::text::code_points(*label) > kLabelLimit)
    throw AppError::bad_request("label must be at most 200 characters");
  const auto row = egress_statement([&] {
    return pool
        .exec(fmt::format("INSERT INTO browser_egress_allowlist (user_id, cidr, label) VALUES ($1, $2, $3) "
                          "RETURNING {}",
                          kEntryColumns),
              {pg::uuid(user_id), pg::text(range.to_string()), pg::text(label)})
        .one();
  });
  return BrowserEgressEntry::from_row(row);
}

void delete_entry(pg::Pool& pool, const Uuid& user_id, const Uuid& entry_id) {
  const auto deleted = egress_statement([&] {
    return pool
        .exec("DELETE FROM browser_egress_allowlist WHERE user_id = $1 AND entry_id = $2",
              {pg::uuid(user_id), pg::uuid(entry_id)})
        .rows_affected();
  });
  if (deleted == 0) throw AppError::not_found("not found");
}

void refresh_live_list(pg::Pool& pool, browser::BrowserSessionRegistry& registry, const Uuid& user_id) {
  registry.refresh_allow_list(user_id, [&] {
    std::vector<platform::net::Cidr> ranges;
    for (const auto& entry : list_entries(pool, user_id)) {
      try {
        ranges.push_back(platform::net::parse_cidr(entry.cidr));
      } catch (const std::invalid_argument&) {
      }
    }
    return ranges;
  });
}

browser::EgressPolicy live_policy(pg::Pool& pool, browser::BrowserSessionRegistry& registry,
                                  const Uuid& user_id) {
  refresh_live_list(pool, registry, user_id);
  browser::EgressPolicy policy;
  policy.phase = browser::EgressPhase::Live;
  policy.live_allow = registry.allow_list(user_id);
  return policy;
}

}  // namespace zarvo_backend::services::browser_egress_service
