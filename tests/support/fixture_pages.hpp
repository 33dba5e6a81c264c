#pragma once
// Web pages for browser tests, served on 127.0.0.1 (a port of the system's choice): each path
// answers its page; every request is recorded (method, target, headers) so a test sees what a
// browser fetched and what it never sent. Later browser tests add their pages with `add`.
//
//   zarvo_test::FixturePages pages;
//   pages.add("/list", "<ul><li>a</li></ul>");
//   session->navigate(lock, page, pages.url("/list"));
//   pages.requested("/list");     // how many times it was asked for

#include <cstddef>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "support/fake_llm_server.hpp"

namespace zarvo_test {

class FixturePages {
 public:
  FixturePages();
  // Serves `body` at `path` (without query) with the content type.
  void add(const std::string& path, std::string body, std::string content_type = "text/html; charset=utf-8");
  std::uint16_t port() const { return server_.port(); }
  // "http://127.0.0.1:<port>" followed by `path`.
  std::string url(std::string_view path = "") const { return server_.url(path); }
  // The same page under another host name that points at this server (for example "localhost").
  std::string url_as(std::string_view host, std::string_view path) const;
  std::vector<RecordedRequest> requests() const { return server_.requests(); }
  // Requests whose path (without query) is `path`.
  std::size_t requested(std::string_view path) const;

 private:
  mutable std::mutex mutex_;  // guards pages_
  std::map<std::string, std::pair<std::string, std::string>> pages_;
  // Last, so it goes first: a browser may still ask for a page while the test ends, and the
  // server's threads answer from pages_.
  FakeLlmServer server_;
};

// The shared pages of the browser tests: target resolution, shadow roots, the clipboard and
// dialogs.
void add_standard_pages(FixturePages& pages);

}  // namespace zarvo_test
