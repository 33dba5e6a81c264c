#pragma once
// The error of the browser runtime: launching, provisioning and driving a browser. Its text is
// shown as it stands (a failed run records it): "browser launch failed: " followed by the cause
// for launch, page-opening and gate failures.

#include <stdexcept>
#include <string>

namespace zarvo_backend::services::browser {

class BrowserError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
  static BrowserError launch(const std::string& cause) {
    return BrowserError("browser launch failed: " + cause);
  }
};

}  // namespace zarvo_backend::services::browser
