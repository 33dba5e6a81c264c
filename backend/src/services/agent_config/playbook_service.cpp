/*
 * Keeps a user's browsing playbooks under the registrable domain of the site they belong to.
 * Saving and looking up both pass the site text through the same reduction, so a full URL and a
 * bare host of one site can meet at the same key; a change to that reduction would separate new
 * lookups from rows already stored. Saving the same title again for a domain adds to its counts
 * instead of creating a second row, and the lookup uses those counts to filter and rank. Listing,
 * editing and deleting work by user and id and do not involve the domain.
 */
#include "services/agent_config/playbook_service.hpp"

#include <libpsl.h>
#include <unicode/bytestream.h>
#include <unicode/idna.h>

#include <boost/json/serialize.hpp>
#include <boost/url/parse.hpp>
#include <memory>

#include "error.hpp"
#include "platform/text.hpp"
#include "services/rows/entity_row_service.hpp"

namespace zarvo_backend::services::playbook_service {

namespace pg = platform::pg;
using error::AppError;
using models::playbook::BrowsingPlaybook;
using models::playbook::kPlaybookColumns;
using platform::Uuid;

namespace {

// Runs the callable and returns whatever it returns, changing only pg::Error into the database
// variant of AppError. Row conversions done inside the callable are covered as well.
template <class F>
auto playbook_statement(F&& run) {
  try {
    return run();
  } catch (const pg::Error& e) {
    throw AppError::database(e);
  }
}

// The host name in its ASCII form by the rules browsers apply to the host of a web URL
// (UTS #46, nontransitional, hyphen and length rules not enforced); none when it is not
// a valid international name.
std::optional<std::string> host_to_ascii(const std::string& host) {
  // Built once, on the first call, and shared from then on; initialization of a function-local
  // static is thread-safe. If ICU cannot create it, the null pointer stays, and each later call
  // returns none too.
  static const std::unique_ptr<icu::IDNA> idna = [] {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::IDNA> made(icu::IDNA::createUTS46Instance(
        UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII, status));
    return U_SUCCESS(status) ? std::move(made) : nullptr;
  }();
  if (!idna) return std::nullopt;
  std::string ascii;
  icu::StringByteSink<std::string> sink(&ascii);
  icu::IDNAInfo info;
  UErrorCode status = U_ZERO_ERROR;
  // Writes the ASCII form through the sink into `ascii`: "bücher.example" becomes
  // "xn--bcher-kva.example". Problems with the name itself are reported in `info`, while `status`
  // tells of a failure of the call.
  idna->nameToASCII_UTF8(icu::StringPiece(host.data(), static_cast<std::int32_t>(host.size())), sink, info,
                         status);
  // These errors are masked out below, so a host such as "ab--c.example", with hyphens in the
  // third and fourth place, is accepted. Any other error bit rejects the name.
  constexpr std::uint32_t kNotEnforced = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                         UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                                         UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;
  if (U_FAILURE(status) || (info.getErrors() & ~kNotEnforced) != 0) return std::nullopt;
  return ascii;
}

}  // namespace

std::optional<std::string> url_host(std::string_view text) {
  // The parser takes ASCII only: other bytes go percent-encoded and come back decoded with
  // the host name.
  std::string encoded;
  // The unsigned type matters: with a signed char, bytes from 0x80 up would be negative, pass the
  // ASCII test and reach the parser unencoded.
  for (unsigned char c : text) {
    if (c < 0x80) {
      encoded += static_cast<char>(c);
    } else {
      constexpr char kHex[] = "0123456789ABCDEF";
      encoded += '%';
      // High half first, then low: "ü" is the bytes C3 BC and becomes "%C3%BC". Escapes already in
      // the input are ASCII and pass through unchanged.
      encoded += kHex[c >> 4];
      encoded += kHex[c & 0xF];
    }
  }
  // parse_uri needs a scheme, so a bare "example.com" yields none here; registrable_domain handles
  // that form itself.
  auto parsed = boost::urls::parse_uri(encoded);
  // The parser stops an IPv4 host early and reads the rest as a path
  // ("http://127.0.0.1.example.com"): after an authority a path starts with '/'.
  if (!parsed || !parsed->has_authority() ||
      !(parsed->encoded_path().empty() || parsed->encoded_path().starts_with('/')))
    return std::nullopt;
  switch (parsed->host_type()) {
    case boost::urls::host_type::ipv4:
      return parsed->host_ipv4_address().to_string();
    case boost::urls::host_type::ipv6:
      // The address object prints without brackets. They are put back because is_ip_host
      // recognizes an IPv6 host by its leading '['.
      return "[" + parsed->host_ipv6_address().to_string() + "]";
    case boost::urls::host_type::name: {
      std::string host = parsed->host_name();
      // host_name() has decoded the escapes, and they may spell any bytes: "%FF" gives a byte that
      // is not UTF-8, which must not reach the conversion to ASCII.
      if (host.empty() || !platform::text::is_valid_utf8(host)) return std::nullopt;
      return host_to_ascii(host);
    }
    default:
      return std::nullopt;
  }
}

namespace {

// An IP address has no registrable domain: an IPv6 address in brackets, or a host whose
// last label is a number (a URL parser reads such a host as an IPv4 address).
bool is_ip_host(std::string_view host) {
  if (host.starts_with('[')) return true;
  // Without a dot rfind gives npos, and npos + 1 wraps to 0, so the whole host is taken as the
  // last label.
  std::string_view last = host.substr(host.rfind('.') + 1);
  if (last.starts_with("0x") || last.starts_with("0X")) {
    last.remove_prefix(2);
    // Nothing after the prefix also counts as a number, so both "0x7f" and a bare "0x" are taken
    // as addresses.
    return last.find_first_not_of("0123456789abcdefABCDEF") == std::string_view::npos;
  }
  return !last.empty() && last.find_first_not_of("0123456789") == std::string_view::npos;
}

}  // namespace

std::optional<std::string> registrable_domain(std::string_view text) {
  if (!platform::text::is_valid_utf8(text)) return std::nullopt;
  text = platform::text::trim(text);
  std::string host;
  // The presence of "://" decides the route: such text must parse as a URL or there is no domain,
  // with no second attempt as a bare host.
  if (text.find("://") != std::string_view::npos) {
    auto from_url = url_host(text);
    if (!from_url) return std::nullopt;
    host = std::move(*from_url);
  } else {
    // Cuts a bare host at its path, query or fragment: "example.com/a?b" leaves "example.com".
    // Without any of these, find_first_of gives npos and substr keeps everything.
    host = text.substr(0, text.find_first_of("/?#"));
  }
  std::string_view trimmed = platform::text::trim(host);
  while (trimmed.ends_with('.')) trimmed.remove_suffix(1);
  std::string lowered = entity_row_service::unicode_lower(trimmed);
  // `rest` is a view into `lowered`, so that string must stay unchanged until the labels are
  // copied into `joined`.
  std::string_view rest = lowered;
  if (rest.starts_with("www.")) rest.remove_prefix(4);
  std::string joined;
  std::size_t start = 0;
  // Rebuilds the name from its non-empty labels, so "a..example.com" becomes "a.example.com". The
  // <= lets `start` equal the size, where substr is still valid and gives an empty label, and the
  // loop then ends at the missing dot.
  while (start <= rest.size()) {
    const auto dot = rest.find('.', start);
    const auto label =
        rest.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (!label.empty()) {
      if (!joined.empty()) joined += '.';
      joined += label;
    }
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (joined.empty()) return std::nullopt;
  // Must come before the suffix lookup, which would treat the numbers of an address as domain
  // labels and could cut some of them off.
  if (is_ip_host(joined)) return joined;
  // The list built into the library (Debian's publicsuffix data).
  static const psl_ctx_t* const suffixes = psl_builtin();
  const char* registrable = suffixes ? psl_registrable_domain(suffixes, joined.c_str()) : nullptr;
  // Null means there is nothing registrable, as for "co.uk", which is itself a public suffix. The
  // cleaned host then serves as the key.
  if (!registrable) return joined;
  // The library returns a pointer into `joined`, so the result is copied before that string goes
  // away. "shop.example.co.uk" gives "example.co.uk".
  return std::string(registrable);
}

std::vector<BrowsingPlaybook> list_all(pg::Pool& pool, const Uuid& user_id) {
  return playbook_statement([&] {
    std::vector<BrowsingPlaybook> out;
    for (auto row : pool.exec(std::string("SELECT ") + kPlaybookColumns +
                                  " FROM browsing_playbooks WHERE user_id = $1 ORDER BY updated_at DESC",
                              {pg::uuid(user_id)}))
      out.push_back(BrowsingPlaybook::from_row(row));
    return out;
  });
}

BrowsingPlaybook update(pg::Pool& pool, const Uuid& user_id, const Uuid& playbook_id,
                        const models::playbook::UpdatePlaybookRequest& request) {
  // Checked before the statement so that a wrong status is a bad request. An absent status passes
  // and keeps the stored one.
  if (request.status && *request.status != "active" && *request.status != "retired")
    throw AppError::bad_request("status must be 'active' or 'retired'");
  // COALESCE keeps the stored value for each member that is absent, so one statement serves every
  // combination. updated_at moves even when nothing else does, which brings the playbook to the
  // front of list_all.
  auto row = playbook_statement([&] {
    return pool
        .exec(std::string(
                  "UPDATE browsing_playbooks SET title = COALESCE($3, title), body = COALESCE($4, body), "
                  "status = COALESCE($5, status), updated_at = now() "
                  "WHERE user_id = $1 AND playbook_id = $2 RETURNING ") +
                  kPlaybookColumns,
              {pg::uuid(user_id), pg::uuid(playbook_id), pg::text(request.title), pg::text(request.body),
               pg::text(request.status)})
        .maybe_one();
  });
  // No row came back: the id is unknown or belongs to another user, and the caller cannot tell
  // which.
  if (!row) throw AppError::not_found("not found");
  return BrowsingPlaybook::from_row(*row);
}

void delete_playbook(pg::Pool& pool, const Uuid& user_id, const Uuid& playbook_id) {
  // The number of deleted rows is not looked at, so deleting a playbook that does not exist
  // succeeds silently, unlike update, which throws.
  playbook_statement([&] {
    return pool.exec("DELETE FROM browsing_playbooks WHERE user_id = $1 AND playbook_id = $2",
                     {pg::uuid(user_id), pg::uuid(playbook_id)});
  });
}

BrowsingPlaybook save(pg::Pool& pool, const Uuid& user_id, const PlaybookSave& playbook) {
  const auto domain = registrable_domain(playbook.site);
  if (!domain) throw AppError::bad_request("no site can be read from '" + playbook.site + "'");
  // The counts are added to the stored ones, so a negative value would lower the record of earlier
  // runs.
  if (playbook.successes < 0 || playbook.failures < 0)
    throw AppError::bad_request("counts must not be negative");
  const std::optional<std::string> hints =
      playbook.step_hints ? std::optional(boost::json::serialize(*playbook.step_hints)) : std::nullopt;
  return playbook_statement([&] {
    // One statement inserts or merges, so two saves of the same title cannot both insert. A row
    // with 3 successes and 1 failure, saved again with 2 and 0, ends at 5 and 1. Body and step
    // hints are replaced by the new ones, not merged, and a retired playbook becomes active again.
    return BrowsingPlaybook::from_row(
        pool.exec(std::string("INSERT INTO browsing_playbooks (user_id, domain, title, body, step_hints, "
                              "success_count, fail_count) VALUES ($1, $2, $3, $4, $5, $6, $7) "
                              "ON CONFLICT (user_id, domain, title) DO UPDATE SET body = EXCLUDED.body, "
                              "step_hints = EXCLUDED.step_hints, "
                              "success_count = browsing_playbooks.success_count + EXCLUDED.success_count, "
                              "fail_count = browsing_playbooks.fail_count + EXCLUDED.fail_count, "
                              "status = 'active', last_validated_at = now(), updated_at = now() RETURNING ") +
                      kPlaybookColumns,
                  {pg::uuid(user_id), pg::text(*domain), pg::text(playbook.title), pg::text(playbook.body),
                   pg::jsonb(hints), pg::int4(playbook.successes), pg::int4(playbook.failures)})
            .one());
  });
}

std::vector<BrowsingPlaybook> get_active_for_domain(pg::Pool& pool, const Uuid& user_id,
                                                    std::string_view site, std::int64_t limit) {
  const auto domain = registrable_domain(site);
  // A site that cannot be read gives an empty list here, whereas save refuses it. The limit is
  // checked because PostgreSQL raises an error for a negative LIMIT.
  if (!domain || limit <= 0) return {};
  return playbook_statement([&] {
    std::vector<BrowsingPlaybook> out;
    // Successes must exceed failures, so a playbook at 2 and 2 or a fresh one at 0 and 0 is left
    // out. The larger margin comes first: 5 and 1 (margin 4) ranks before 3 and 0 (margin 3), and
    // equal margins go by the latest validation.
    for (auto row : pool.exec(std::string("SELECT ") + kPlaybookColumns +
                                  " FROM browsing_playbooks WHERE user_id = $1 AND domain = $2 "
                                  "AND status = 'active' AND success_count > fail_count "
                                  "ORDER BY success_count - fail_count DESC, last_validated_at DESC LIMIT $3",
                              {pg::uuid(user_id), pg::text(*domain), pg::int8(limit)}))
      out.push_back(BrowsingPlaybook::from_row(row));
    return out;
  });
}

}  // namespace zarvo_backend::services::playbook_service
