#pragma once
// What the tests of confined commands share: a folder outside /tmp (inside a sandbox /tmp is
// private, so a folder there would not be the real one) and this machine's address outside
// its loopback.

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <system_error>

namespace zarvo_test {

// A fresh folder under /var/tmp, canonical, removed with everything in it.
struct OutsideTmpDir {
  std::filesystem::path path;
  explicit OutsideTmpDir(std::string prefix = "zarvo-sandbox") {
    std::string tmpl = "/var/tmp/" + prefix + "-XXXXXX";
    path = std::filesystem::canonical(::mkdtemp(tmpl.data()));
  }
  ~OutsideTmpDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  OutsideTmpDir(const OutsideTmpDir&) = delete;
  OutsideTmpDir& operator=(const OutsideTmpDir&) = delete;
};

// The machine's first IPv4 address that is not a loopback one; empty when it has none.
inline std::string outside_address() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return {};
  std::string found;
  for (auto* a = list; a && found.empty(); a = a->ifa_next) {
    if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET || (a->ifa_flags & IFF_LOOPBACK)) continue;
    char text[INET_ADDRSTRLEN];
    ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(a->ifa_addr)->sin_addr, text, sizeof text);
    found = text;
  }
  ::freeifaddrs(list);
  return found;
}

}  // namespace zarvo_test
