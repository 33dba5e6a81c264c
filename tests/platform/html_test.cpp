// HTML documents: the first element a selector matches, attributes, text and the walk.
#include <gtest/gtest.h>

#include "platform/html.hpp"

namespace {

using platform::html::Document;
using platform::html::Node;

// Gathers text depth first, in document order, by calling itself for each child element. Comments
// are neither kind and add nothing. The loop ends when next_sibling gives a node that tests false.
std::string all_text(const Node& n) {
  std::string out;
  for (auto c = n.first_child(); c; c = c.next_sibling()) {
    if (c.is_text()) out += c.text();
    if (c.is_element()) out += all_text(c);
  }
  return out;
}

// Both the div and the p carry the class main-content, so the result "one" shows that the earlier
// element wins and that a class matches as one word of the list. "main" names an element, so
// role=main does not satisfy it.
TEST(Html, SelectorsFindTheFirstMatchInDocumentOrder) {
  auto doc = Document::parse(
      "<!doctype html><html><body><div id=content class='a main-content'>one</div>"
      "<div role=main>two</div><p class=main-content>three &amp; more</p></body></html>");
  EXPECT_EQ(all_text(doc.first_match(".main-content")), "one");
  EXPECT_EQ(all_text(doc.first_match("[role='main']")), "two");
  EXPECT_EQ(all_text(doc.first_match("#content")), "one");
  EXPECT_EQ(all_text(doc.first_match("p")), "three & more");
  EXPECT_FALSE(doc.first_match("main"));
  EXPECT_FALSE(doc.first_match("[[["));  // a selector that does not parse matches nothing
  EXPECT_EQ(doc.root().name(), "html");
}

// Names are lowered but values keep their case. An attribute with an empty value gives "", while
// an absent one gives nullopt.
TEST(Html, ElementsHaveLowerCaseNamesAndAttributes) {
  auto doc =
      Document::parse("<BODY><SPAN Aria-Hidden=TRUE data-x=''>x</SPAN><svg><g></g></svg><!-- c --></BODY>");
  Node span = doc.first_match("span");
  ASSERT_TRUE(span);
  EXPECT_EQ(span.name(), "span");
  EXPECT_EQ(span.attribute("aria-hidden"), "TRUE");
  EXPECT_EQ(span.attribute("data-x"), "");
  EXPECT_EQ(span.attribute("role"), std::nullopt);
  EXPECT_EQ(doc.first_match("svg").name(), "svg");
  // The comment is neither text nor element.
  Node body = doc.first_match("body");
  int others = 0;
  for (auto c = body.first_child(); c; c = c.next_sibling())
    if (!c.is_text() && !c.is_element()) ++others;
  EXPECT_EQ(others, 1);
}

// Even empty input yields an html root, as HTML parsing supplies missing elements.
TEST(Html, BrokenMarkupStillParses) {
  auto doc = Document::parse("<p>a<b>b<p>c</i></td>\xFF<");
  EXPECT_TRUE(doc.first_match("body"));
  auto empty = Document::parse("");
  EXPECT_EQ(empty.root().name(), "html");
}

}  // namespace
