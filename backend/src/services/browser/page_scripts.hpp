#pragma once
// The scripts that resolve element targets in a page. Each is one self-contained expression:
// the matcher library and the target's matcher spec (as `spec`; a record container's as
// `cspec`) inside one immediately invoked function, evaluated as it stands.
//
// Resolution: the root is the first element of the document matching `within` (no element:
// no matches); the candidates are what the selector (`*` without one) finds under the root and
// then under every open shadow root beneath it, in the order the roots are found; a candidate
// stays when it has the role, its accessible name matches and it is rendered; the index picks
// one of these matches.

#include <optional>
#include <string>
#include <vector>

#include "models/browser/web_flow.hpp"

namespace zarvo_backend::services::browser::dom {

// The matcher spec as compact JSON: {"role","name","css","within","name_match","index"}.
std::string spec(const models::web_flow::ElementTarget& target);

// Marks the one element (attribute data-qelmar-target="1", removed from every other element),
// scrolls it to the centre: true, or false when nothing resolves.
std::string tag_js(const models::web_flow::ElementTarget& target);
// The number of matches; the index is not applied.
std::string count_js(const models::web_flow::ElementTarget& target);
// The attribute's value when `attribute` is given; else an input's, text area's or select's
// value, else the rendered text; null when nothing resolves.
std::string value_js(const models::web_flow::ElementTarget& target,
                     const std::optional<std::string>& attribute = std::nullopt);
// "<matches>:<summed length of their rendered texts>".
std::string signature_js(const models::web_flow::ElementTarget& target);
// One object per container match, a member per field read from the field's target resolved
// below that container (its `within` not used); null where nothing matches.
std::string records_js(const models::web_flow::ElementTarget& container,
                       const std::vector<models::web_flow::FieldSelector>& fields);
// The element (or the document's scrolling element) scrolled to its scroll height: the height.
std::string scroll_to_bottom_js(const std::optional<models::web_flow::ElementTarget>& target);
std::string scroll_into_view_js(const models::web_flow::ElementTarget& target);
std::string scroll_by_js(const std::optional<models::web_flow::ElementTarget>& target, double dy);
// The centre of the element's box in view coordinates ({x, y}) after scrolling it to the centre;
// null when nothing resolves or the box has no area.
std::string locate_js(const models::web_flow::ElementTarget& target);
// Scrolls to and focuses the element: whether one was found.
std::string focus_js(const models::web_flow::ElementTarget& target);

// The first `limit` matches as {"total", "matches": [{"ref", "role", "name", "text"}]}: each
// match numbered through data-qelmar-ref (kept across calls), its name and text cut at 120
// characters.
std::string describe_js(const models::web_flow::ElementTarget& target, std::size_t limit);
// The page's readable outline as {"title", "url", "text", "cut"}: one line per heading ("#"s by
// level), per block of text and per element one acts on ("[ref] role "name"", with an input's
// type and value, a box's checked state), each element numbered through data-qelmar-ref; frames
// appear as "[frame <src>]". Hidden elements are left out; the text stops at `max_chars`
// ("cut" true).
std::string snapshot_js(std::size_t max_chars);

}  // namespace zarvo_backend::services::browser::dom
