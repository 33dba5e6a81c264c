#pragma once
// HTML documents (Debian's modest/myhtml): a parsed tree, the first element a CSS selector
// matches, and a read-only walk of nodes. The document owns its nodes; a Node is a handle
// that lives as long as its document.
//
//   auto doc = platform::html::Document::parse(page_text);
//   if (auto main = doc.first_match("main"))
//     for (auto child = main.first_child(); child; child = child.next_sibling()) ...

#include <memory>
#include <optional>
#include <string_view>

namespace platform::html {

class Document;

class Node {
 public:
  Node() = default;
  explicit operator bool() const { return node_ != nullptr; }
  bool is_element() const;
  bool is_text() const;
  // The element's name in lower case ("p", "svg"); empty for other nodes.
  std::string_view name() const;
  // The value of an attribute (name in lower case); none when the element has none.
  std::optional<std::string_view> attribute(std::string_view name) const;
  // The text of a text node (character references decoded); empty for other nodes.
  std::string_view text() const;
  Node first_child() const;
  Node next_sibling() const;

 private:
  friend class Document;
  Node(void* node, void* tree) : node_(node), tree_(tree) {}
  void* node_ = nullptr;
  void* tree_ = nullptr;
};

class Document {
 public:
  // Parses UTF-8 text the way a browser does (never refuses a page). Throws std::runtime_error
  // only when the parser cannot set itself up.
  static Document parse(std::string_view utf8);
  ~Document();
  Document(Document&&) noexcept;
  Document& operator=(Document&&) noexcept;

  // The first element in document order that `selector` (a CSS selector list) matches; an
  // empty Node when none does or the selector does not parse.
  Node first_match(std::string_view selector) const;
  // The root element (html).
  Node root() const;

 private:
  struct Impl;
  explicit Document(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace platform::html
