/*
 * Carries a failure from the place it is thrown to the JSON answer a client receives. The kind set
 * at construction selects the prefix, status and code through parallel switches, which have to be
 * extended together when a kind is added. Errors of the database client are first sorted by their
 * kind and SQLSTATE, so some become a bad request or a conflict. At the outer edge, map_exception
 * recovers the exception's type and lets the error build its own response.
 */
#include "error.hpp"

#include <boost/json.hpp>

#include "auth/known_users.hpp"
#include "platform/http.hpp"
#include "platform/log.hpp"
#include "platform/pg.hpp"

namespace zarvo_backend::error {

namespace {

std::string_view prefix(AppError::Kind kind) {
  switch (kind) {
    case AppError::Kind::BadRequest: return "Bad request: ";
    case AppError::Kind::Unauthorized: return "Unauthorized: ";
    case AppError::Kind::NotFound: return "Not found: ";
    case AppError::Kind::Internal: return "Internal error: ";
    case AppError::Kind::Conflict: return "Conflict: ";
    case AppError::Kind::Database: return "Database error: ";
    case AppError::Kind::Forbidden: return "Forbidden: ";
    case AppError::Kind::Llm: return "LLM error: ";
  }
  // Reached only for a value outside the enumerators. The switch has no default label, which lets
  // a compiler warn when a new kind is not handled.
  return "";
}

std::string_view variant_name(AppError::Kind kind) {
  switch (kind) {
    case AppError::Kind::BadRequest: return "BadRequest";
    case AppError::Kind::Unauthorized: return "Unauthorized";
    case AppError::Kind::NotFound: return "NotFound";
    case AppError::Kind::Internal: return "Internal";
    case AppError::Kind::Conflict: return "Conflict";
    case AppError::Kind::Database: return "Database";
    case AppError::Kind::Forbidden: return "Forbidden";
    case AppError::Kind::Llm: return "Llm";
  }
  return "";
}

// What a lock time-out met, from where the server met it ("while updating tuple (0,1) in
// relation \"custom_entity_types\""): the relation's name, else the statement's kind of lock.
std::string busy_subject(const platform::pg::Error& e) {
  const std::string& where = e.details().context;
  constexpr std::string_view kRelation = "relation \"";
  if (auto at = where.find(kRelation); at != std::string::npos) {
    const auto start = at + kRelation.size();
    // Without a closing quote the name cannot be cut out, so the search falls through to the
    // error's table field and then to the fixed phrase.
    if (auto end = where.find('"', start); end != std::string::npos) return where.substr(start, end - start);
  }
  if (!e.details().table.empty()) return e.details().table;
  return "a record this request changes";
}

}  // namespace

// `display_` is built from `text_`, since the parameter has been moved from by then. This relies
// on `text_` being declared before `display_`. NotFound with "no such row" gives "Not found: no
// such row".
AppError::AppError(Kind kind, std::string text)
    : kind_(kind), text_(std::move(text)), display_(std::string(prefix(kind)) + text_) {}

AppError AppError::database(const platform::pg::Error& e) {
  // A value the database cannot store as given is the request's fault, not the database's.
  if (e.kind() == platform::pg::Error::Kind::InvalidParameter) return AppError(Kind::BadRequest, e.what());
  // So is a value too large for what the database builds from it (the search vector of a
  // title, an index entry): program_limit_exceeded.
  if (e.sqlstate() == "54000") return AppError(Kind::BadRequest, e.what());
  // The request's lock time-out: other work holds what it needs.
  if (e.sqlstate() == "55P03")
    return AppError(Kind::Conflict, busy_subject(e) + " is busy with other work; try again shortly");
  // A write that needs a user's row which is gone: the users are ensured again.
  if (e.sqlstate() == "23503" && e.details().detail.find("table \"users\"") != std::string::npos)
    auth::known_users::forget_all();
  // The missing-user case ends here too: forgetting the known users helps later requests, while
  // this one still gets the Database answer.
  return AppError(Kind::Database, e.what());
}

std::string AppError::debug() const {
  return std::string(variant_name(kind_)) + "(" + platform::log::quoted(text_) + ")";
}

int AppError::status() const {
  switch (kind_) {
    case Kind::BadRequest: return 400;
    case Kind::Unauthorized: return 401;
    case Kind::NotFound: return 404;
    case Kind::Conflict: return 409;
    case Kind::Forbidden: return 403;
    // These three share a status, so a client has to tell them apart by code().
    case Kind::Internal:
    case Kind::Database:
    case Kind::Llm: return 500;
  }
  return 500;
}

std::string_view AppError::code() const {
  switch (kind_) {
    case Kind::BadRequest: return "BAD_REQUEST";
    case Kind::Unauthorized: return "UNAUTHORIZED";
    case Kind::NotFound: return "NOT_FOUND";
    case Kind::Internal: return "INTERNAL_ERROR";
    case Kind::Conflict: return "CONFLICT";
    case Kind::Database: return "DATABASE_ERROR";
    case Kind::Forbidden: return "FORBIDDEN";
    case Kind::Llm: return "LLM_ERROR";
  }
  return "INTERNAL_ERROR";
}

// The view points into `text_` or at a literal, so it must not outlive the error object.
std::string_view AppError::client_message() const {
  if (kind_ == Kind::Internal) return "An internal error occurred";
  return text_;
}

platform::http::Response AppError::into_response() const {
  // One id is made per answer and used in both the log line and the body, so an answer that hides
  // the Internal text can be matched to the logged one.
  const std::string request_id = platform::Uuid::v4().str();
  if (kind_ == Kind::Internal) {
    platform::log::emit(platform::log::Level::Error, "zarvo_backend::error", "Internal error",
                        {platform::log::display("request_id", request_id), platform::log::display("error", text_)});
  }
  boost::json::object body;
  body["code"] = code();
  body["message"] = client_message();
  body["request_id"] = request_id;
  boost::json::object outer;
  outer["error"] = std::move(body);
  return platform::http::Response::json(status(), boost::json::serialize(outer));
}

// Rethrowing is how the type behind the pointer is recovered, and the pointer must not be null, as
// std::rethrow_exception requires. An empty result leaves an unknown exception to the caller.
std::optional<platform::http::Response> map_exception(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const AppError& e) {
    return e.into_response();
  } catch (const platform::pg::Error& e) {
    // A client error that no service wrapped goes through the same sorting as a wrapped one, so a
    // lock time-out answers 409 by either path.
    return AppError::database(e).into_response();
  } catch (const platform::KeyBusy& e) {
    return AppError(AppError::Kind::Conflict, e.what()).into_response();
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace zarvo_backend::error
