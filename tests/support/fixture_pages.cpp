/*
 * Serves in-memory HTML pages to a browser and supplies a standard set of them. A responder
 * installed at construction looks up each request's path in a table and answers the page found
 * there, or a 404. Pages may be added while the server is running, because lookup and insertion
 * take the same mutex. Request counts come from the server's own record, so they also include
 * requests that got a 404.
 */
#include "support/fixture_pages.hpp"

namespace zarvo_test {

namespace {

// Without a '?' find gives npos and substr keeps the whole target: "/list?page=2" becomes "/list",
// and "/list" stays as it is.
std::string path_of(const std::string& target) {
  return target.substr(0, target.find('?'));
}

}  // namespace

FixturePages::FixturePages() {
  server_.set_responder([this](const RecordedRequest& request) -> std::optional<Reply> {
    std::lock_guard lock(mutex_);
    auto it = pages_.find(path_of(request.target));
    if (it == pages_.end()) return Reply::text(404, "no such page");
    // With no-store the browser keeps no copy, so a second visit reaches the server again, is
    // counted by requested() and sees a page replaced in the meantime.
    return Reply::text(200, it->second.first, it->second.second).header("Cache-Control", "no-store");
  });
}

// A second add for the same path replaces the page. A key holding a query would never match, since
// the lookup cuts the query off first.
void FixturePages::add(const std::string& path, std::string body, std::string content_type) {
  std::lock_guard lock(mutex_);
  pages_[path] = {std::move(body), std::move(content_type)};
}

std::string FixturePages::url_as(std::string_view host, std::string_view path) const {
  return "http://" + std::string(host) + ":" + std::to_string(port()) + std::string(path);
}

// "/list?a=1" and "/list?a=2" both count for "/list"; a `path` given with a query counts nothing.
std::size_t FixturePages::requested(std::string_view path) const {
  std::size_t n = 0;
  for (const auto& r : server_.requests())
    if (path_of(r.target) == path) ++n;
  return n;
}

void add_standard_pages(FixturePages& pages) {
  pages.add("/blank", "<!doctype html><title>blank</title><p>blank</p>");
  // Near misses for lookup by role and name: names differing only in case, whitespace and a line
  // break inside a label, an empty aria-label over real text, and a lone "(" that is no valid
  // regular expression.
  pages.add("/roles", R"(<!doctype html><body>
<a id="link" href="/blank">Home page</a>
<button id="save">Save</button>
<button id="lower">save</button>
<input id="check" type="checkbox" aria-label="Agree">
<input id="boxed" type="checkbox" role="checkbox" aria-label="Boxed">
<textarea id="notes" placeholder="Notes"></textarea>
<select id="pick" title="Pick one"><option>x</option></select>
<img id="pic" alt="Logo" src="data:image/gif;base64,R0lGODlhAQABAAAAACw=" width="10" height="10">
<div id="div-role" role="Button">Div button</div>
<button id="close" aria-label="Close">X</button>
<button id="empty-label" aria-label="">Fallback text</button>
<button id="spaced">Send   message
  now</button>
<button id="caps">SEND MESSAGE</button>
<button id="paren">(</button>
</body>)");
  // The buttons share the text "Go", so only their rendering tells them apart. The last one is
  // covered by a sibling stretched over their common parent.
  pages.add("/rendering", R"(<!doctype html><body>
<button id="shown">Go</button>
<button id="none" style="display:none">Go</button>
<button id="hidden" style="visibility:hidden">Go</button>
<button id="zero" style="width:0;height:0;padding:0;border:0;overflow:hidden">Go</button>
<div style="display:none"><button id="inside-none">Go</button></div>
<button id="clear" style="opacity:0">Go</button>
<div style="position:relative"><button id="covered">Go</button><div style="position:absolute;inset:0;background:#fff"></div></div>
</body>)");
  // The class "item" occurs in the light DOM twice and once inside the open root, which also holds
  // a nested root. A closed root leaves its host's shadowRoot null, so scripts cannot reach its
  // button that way.
  pages.add("/shadow", R"(<!doctype html><body>
<div id="open-host"></div>
<div id="closed-host"></div>
<button id="light">Light</button>
<div id="scope"><span class="item">in scope</span></div>
<span class="item">outside</span>
<script>
  const open = document.getElementById('open-host').attachShadow({ mode: 'open' });
  open.innerHTML = '<button id="shadow-button">Shadow</button><div id="inner-scope"><span class="item">shadow item</span></div><div id="nested-host"></div>';
  open.getElementById('nested-host').attachShadow({ mode: 'open' }).innerHTML = '<button id="nested-button">Nested</button>';
  const closed = document.getElementById('closed-host').attachShadow({ mode: 'closed' });
  closed.innerHTML = '<button id="closed-button">Closed</button>';
</script>
</body>)");
  // The cards differ on purpose in shape: only the first has a link, so a record's optional field
  // can be absent. The tall block makes the page scroll.
  pages.add("/records", R"(<!doctype html><body>
<div class="card"><h3>One</h3><span class="price">1</span><span class="price">2</span><span class="price">3</span>
<a href="/one">more</a><input class="qty" value="7"></div>
<div class="card"><h3>Two</h3><span class="price">4</span><span class="price">5</span><span class="price">6</span>
<input class="qty" value="8"></div>
<div id="tall" style="height:3000px">tall</div>
</body>)");
  // Cancelling the copy event makes the browser take the handler's data instead of the selection:
  // copying "Handled" yields "from handler".
  pages.add("/clipboard", R"(<!doctype html><body>
<p id="text">Copy me</p>
<div id="handler">Handled</div>
<script>
  document.getElementById('handler').addEventListener('copy', (e) => {
    e.clipboardData.setData('text/plain', 'from handler');
    e.preventDefault();
  });
</script>
</body>)");
  pages.add("/dialogs", R"(<!doctype html><body>
<script>
  window.addEventListener('beforeunload', (e) => { e.preventDefault(); e.returnValue = 'stay'; });
  window.onbeforeunload = () => 'stay';
</script>
<p>dialogs</p>
</body>)");
}

}  // namespace zarvo_test
