#pragma once
// A request the router cannot read: answered with a plain-text body and a status,
// before (or instead of) the handler's own code. Not the backend's JSON error body.

#include <exception>
#include <string>

namespace platform::http {

class Rejection : public std::exception {
 public:
  Rejection(int status, std::string text) : status_(status), text_(std::move(text)) {}
  int status() const { return status_; }
  const std::string& text() const { return text_; }
  const char* what() const noexcept override { return text_.c_str(); }

 private:
  int status_;
  std::string text_;
};

}  // namespace platform::http
