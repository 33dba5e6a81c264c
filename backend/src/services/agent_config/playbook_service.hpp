#pragma once
// Browsing playbooks of a user, keyed by the registrable domain of the site they are for:
// the edit routes' list, update and delete, and the save and the lookup of the browser
// tools. Every statement is scoped by the caller.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "models/agent_config/playbook.hpp"
#include "platform/pg.hpp"
#include "platform/uuid.hpp"

namespace zarvo_backend::services::playbook_service {

// The site a URL or host name (as a user or the model wrote it) belongs to: its registrable
// domain by the Public Suffix List ("Shop.Example.com" and "https://u@shop.example.com:8080/x"
// give "example.com"), a leading "www." and trailing dots dropped, an international name
// in its ASCII form when given as a URL. A host without one (an IP address, a single label,
// a public suffix itself) is its own site. None when no host can be read.
std::optional<std::string> registrable_domain(std::string_view text);

// The host of a URL: an IPv4 address in its usual form, an IPv6 address in brackets, a
// name in its ASCII form (UTS #46, as browsers read the host of a web URL); none when the
// text is not a URL with a host.
std::optional<std::string> url_host(std::string_view text);

// Every playbook of the user, whatever its status, the latest changed first. Throws
// AppError database.
std::vector<models::playbook::BrowsingPlaybook> list_all(platform::pg::Pool& pool,
                                                         const platform::Uuid& user_id);

// Sets the fields the request names and refreshes updated_at (even when it names none).
// Throws AppError: bad request "status must be 'active' or 'retired'" (nothing written);
// not found "not found" for an id the user does not have; database (a title taken by
// another playbook of the same domain included).
models::playbook::BrowsingPlaybook update(platform::pg::Pool& pool, const platform::Uuid& user_id,
                                          const platform::Uuid& playbook_id,
                                          const models::playbook::UpdatePlaybookRequest& request);

// Removes the playbook; an unknown id or another user's changes nothing. Throws AppError
// database.
void delete_playbook(platform::pg::Pool& pool, const platform::Uuid& user_id,
                     const platform::Uuid& playbook_id);

// What one save of a playbook brings: the site (any text registrable_domain reads), the
// title, the prose, the step hints and the uses it counts.
struct PlaybookSave {
  std::string site;
  std::string title;
  std::string body;
  std::optional<boost::json::value> step_hints;
  std::int32_t successes = 1;
  std::int32_t failures = 0;
};

// Inserts the playbook, or reinforces the user's playbook of the same domain and title in
// the same statement: body and step hints replaced, the counts added, active again,
// last_validated_at and updated_at refreshed. Throws AppError: bad request "no site can be
// read from '<site>'" when registrable_domain gives none, "counts must not be negative";
// database.
models::playbook::BrowsingPlaybook save(platform::pg::Pool& pool, const platform::Uuid& user_id,
                                        const PlaybookSave& playbook);

// The user's active playbooks of the site's domain that succeeded more often than they
// failed, best first (success minus fail count, then the latest validated), at most
// `limit`. Empty when no site can be read. Throws AppError database.
std::vector<models::playbook::BrowsingPlaybook> get_active_for_domain(platform::pg::Pool& pool,
                                                                      const platform::Uuid& user_id,
                                                                      std::string_view site,
                                                                      std::int64_t limit);

}  // namespace zarvo_backend::services::playbook_service
