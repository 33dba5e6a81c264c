#pragma once
// The backend's one error type. A service or handler throws it; the router turns it
// into the status and JSON error body in one place.

#include <exception>
#include <optional>
#include <string>
#include <string_view>

namespace platform::pg {
class Error;
}
namespace platform::http {
struct Response;
}

namespace zarvo_backend::error {

class AppError : public std::exception {
 public:
  // Declaration order is part of the contract.
  enum class Kind { BadRequest, Unauthorized, NotFound, Internal, Conflict, Database, Forbidden, Llm };

  AppError(Kind kind, std::string text);

  static AppError bad_request(std::string text) { return {Kind::BadRequest, std::move(text)}; }
  static AppError unauthorized(std::string text) { return {Kind::Unauthorized, std::move(text)}; }
  static AppError not_found(std::string text) { return {Kind::NotFound, std::move(text)}; }
  static AppError internal(std::string text) { return {Kind::Internal, std::move(text)}; }
  static AppError conflict(std::string text) { return {Kind::Conflict, std::move(text)}; }
  // Wraps the PostgreSQL client's error unchanged: its display text is kept. A value
  // refused before it reached the database (a NUL byte in text) is a bad request.
  static AppError database(const platform::pg::Error& e);
  static AppError forbidden(std::string text) { return {Kind::Forbidden, std::move(text)}; }
  static AppError llm(std::string text) { return {Kind::Llm, std::move(text)}; }

  Kind kind() const { return kind_; }
  // The payload: the variant's text, or the database client's display text.
  const std::string& text() const { return text_; }
  // "Bad request: ..." and so on.
  const std::string& display() const { return display_; }
  // The variant name with the payload quoted: NotFound("no such row").
  std::string debug() const;
  const char* what() const noexcept override { return display_.c_str(); }

  int status() const;
  std::string_view code() const;
  // What the client sees: the text, except for Internal.
  std::string_view client_message() const;

  // The HTTP answer: the status and the JSON body {"error":{"code","message","request_id"}}
  // with a fresh request id. Internal errors log their text with that id.
  platform::http::Response into_response() const;

 private:
  Kind kind_;
  std::string text_;
  std::string display_;
};

// Maps the exceptions that escape handlers: AppError to its answer, a database error of
// the client to the Database variant's answer. For Router::on_exception.
std::optional<platform::http::Response> map_exception(std::exception_ptr error);

}  // namespace zarvo_backend::error
