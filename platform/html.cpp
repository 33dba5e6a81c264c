/*
 * Parses a page into a myhtml tree and looks elements up in it by CSS selector, handing nodes out
 * as pairs of untyped pointers. Parsing builds the parser and the tree at once; the CSS engine and
 * the finder are built by the first selector lookup and kept for later ones. That lookup therefore
 * changes shared state although it is const, and two threads must not run it on one document
 * together. Nodes and the text views they return borrow from the tree.
 */
#include "platform/html.hpp"

#include <modest/finder/finder.h>
#include <mycss/mycss.h>
#include <mycss/selectors/init.h>
#include <myhtml/myhtml.h>

#include <stdexcept>

namespace platform::html {

namespace {

myhtml_tree_node_t* as_node(void* n) {
  return static_cast<myhtml_tree_node_t*>(n);
}
myhtml_tree_t* as_tree(void* t) {
  return static_cast<myhtml_tree_t*>(t);
}

}  // namespace

bool Node::is_element() const {
  if (!node_) return false;
  const auto id = myhtml_node_tag_id(as_node(node_));
  // An element is whatever remains once the special tag ids are excluded, so a custom tag name
  // counts as one too.
  return id != MyHTML_TAG__TEXT && id != MyHTML_TAG__COMMENT && id != MyHTML_TAG__DOCTYPE &&
         id != MyHTML_TAG__UNDEF && id != MyHTML_TAG__END_OF_FILE;
}

bool Node::is_text() const {
  return node_ && myhtml_node_tag_id(as_node(node_)) == MyHTML_TAG__TEXT;
}

std::string_view Node::name() const {
  // This check covers the empty Node as well, so node_ and tree_ are set below.
  if (!is_element()) return {};
  std::size_t length = 0;
  const char* text = myhtml_tag_name_by_id(as_tree(tree_), myhtml_node_tag_id(as_node(node_)), &length);
  return text ? std::string_view(text, length) : std::string_view();
}

std::optional<std::string_view> Node::attribute(std::string_view name) const {
  if (!is_element()) return std::nullopt;
  myhtml_tree_attr_t* attr = myhtml_attribute_by_key(as_node(node_), name.data(), name.size());
  if (!attr) return std::nullopt;
  std::size_t length = 0;
  const char* value = myhtml_attribute_value(attr, &length);
  // An attribute written without a value gives an empty view, which a caller can tell from the
  // nullopt of an absent one.
  return value ? std::string_view(value, length) : std::string_view();
}

std::string_view Node::text() const {
  if (!is_text()) return {};
  std::size_t length = 0;
  const char* text = myhtml_node_text(as_node(node_), &length);
  return text ? std::string_view(text, length) : std::string_view();
}

Node Node::first_child() const {
  if (!node_) return {};
  auto* child = myhtml_node_child(as_node(node_));
  // The child takes the tree pointer along because name() looks tag names up there. A missing
  // child becomes an empty Node, whose false value ends a walk.
  return child ? Node(child, tree_) : Node();
}

Node Node::next_sibling() const {
  if (!node_) return {};
  auto* next = myhtml_node_next(as_node(node_));
  return next ? Node(next, tree_) : Node();
}

struct Document::Impl {
  myhtml_t* parser = nullptr;
  myhtml_tree_t* tree = nullptr;
  mycss_t* css = nullptr;
  mycss_entry_t* css_entry = nullptr;
  modest_finder_t* finder = nullptr;

  // Runs for a half-built Impl too, when parse() throws, hence the null checks. What was built on
  // something else goes first: the entry before its engine, the tree before its parser.
  ~Impl() {
    if (finder) modest_finder_destroy(finder, true);
    if (css_entry) mycss_entry_destroy(css_entry, true);
    if (css) mycss_destroy(css, true);
    if (tree) myhtml_tree_destroy(tree);
    if (parser) myhtml_destroy(parser);
  }
};

Document::Document(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Document::~Document() = default;
// Moving hands over the Impl pointer, so the tree keeps its address and Nodes taken earlier stay
// valid. The moved-from document has no Impl and must not be queried.
Document::Document(Document&&) noexcept = default;
Document& Document::operator=(Document&&) noexcept = default;

Document Document::parse(std::string_view utf8) {
  // Each library object is stored in impl before it is initialised, so a throw at any step below
  // frees what exists.
  auto impl = std::make_unique<Impl>();
  impl->parser = myhtml_create();
  // One thread: the parse runs on the caller's thread and starts none of its own.
  if (!impl->parser || myhtml_init(impl->parser, MyHTML_OPTIONS_PARSE_MODE_SINGLE, 1, 0) != MyHTML_STATUS_OK)
    throw std::runtime_error("the HTML parser could not be set up");
  impl->tree = myhtml_tree_create();
  if (!impl->tree || myhtml_tree_init(impl->tree, impl->parser) != MyHTML_STATUS_OK)
    throw std::runtime_error("the HTML parser could not be set up");
  if (myhtml_parse(impl->tree, MyENCODING_UTF_8, utf8.data(), utf8.size()) != MyHTML_STATUS_OK)
    throw std::runtime_error("the HTML parser could not read the page");
  return Document(std::move(impl));
}

Node Document::first_match(std::string_view selector) const {
  Impl& d = *impl_;
  if (!d.css) {
    d.css = mycss_create();
    if (!d.css || mycss_init(d.css) != MyCSS_STATUS_OK) return {};
    d.css_entry = mycss_entry_create();
    if (!d.css_entry || mycss_entry_init(d.css, d.css_entry) != MyCSS_STATUS_OK) return {};
    d.finder = modest_finder_create_simple();
    if (!d.finder) return {};
  }
  mystatus_t status = 0;
  mycss_selectors_list_t* list = mycss_selectors_parse(mycss_entry_selectors(d.css_entry), MyENCODING_UTF_8,
                                                       selector.data(), selector.size(), &status);
  if (!list) return {};
  Node found;
  // A list can come back even for a selector that did not parse; it is not searched, but it still
  // has to be destroyed below.
  if (status == MyCSS_STATUS_OK && !(list->flags & MyCSS_SELECTORS_FLAGS_SELECTOR_BAD)) {
    myhtml_collection_t* collection = nullptr;
    modest_finder_by_selectors_list(d.finder, myhtml_tree_get_document(d.tree), list, &collection);
    if (collection) {
      // The finder walks the tree in document order; with one selector its list keeps it.
      if (collection->length > 0) found = Node(collection->list[0], d.tree);
      // The node found belongs to the tree, so it outlives the collection that listed it.
      myhtml_collection_destroy(collection);
    }
  }
  mycss_selectors_list_destroy(mycss_entry_selectors(d.css_entry), list, true);
  return found;
}

Node Document::root() const {
  auto* html = myhtml_tree_get_node_html(impl_->tree);
  return html ? Node(html, impl_->tree) : Node();
}

}  // namespace platform::html
