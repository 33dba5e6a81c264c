#pragma once
// A port on 127.0.0.1 that refuses every connection while the object lives: a socket bound
// to it that never listens, so a client sees "connection refused" at once.

#include <cstdint>
#include <string>

namespace zarvo_test {

class RefusingPort {
 public:
  RefusingPort();
  ~RefusingPort();
  RefusingPort(const RefusingPort&) = delete;
  RefusingPort& operator=(const RefusingPort&) = delete;

  std::uint16_t port() const { return port_; }
  // "http://127.0.0.1:<port>" followed by `path`.
  std::string url(const std::string& path = "") const;

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

}  // namespace zarvo_test
