#include "services/browser/page_scripts.hpp"

#include <boost/json.hpp>

namespace zarvo_backend::services::browser::dom {

namespace bj = boost::json;
using models::web_flow::ElementTarget;
using models::web_flow::FieldSelector;
using models::web_flow::MatchIndex;
using models::web_flow::NameMatch;
using models::web_flow::ValueSource;

namespace {

// The page-side matcher. `__q.all(spec, root)` gives the matches of a spec (below `root` when
// given, else below the root its `within` names), `__q.one` the one its index picks.
constexpr const char* kLibrary = R"JS(
const __q = (() => {
  const collapse = (s) => String(s == null ? '' : s).replace(/\s+/g, ' ').trim();
  const present = (s) => s != null && s !== '';
  const roleOf = (el) => {
    const attr = el.getAttribute ? el.getAttribute('role') : null;
    if (attr) return attr.toLowerCase();
    switch (el.tagName) {
      case 'A': return 'link';
      case 'BUTTON': return 'button';
      case 'INPUT': return 'textbox';
      case 'TEXTAREA': return 'textbox';
      case 'SELECT': return 'combobox';
      case 'IMG': return 'img';
    }
    return '';
  };
  const nameOf = (el) => {
    for (const a of ['aria-label', 'title', 'placeholder', 'alt']) {
      const v = el.getAttribute ? el.getAttribute(a) : null;
      if (v) return collapse(v);
    }
    const rendered = el.innerText;
    if (rendered) return collapse(rendered);
    const content = el.textContent;
    if (content) return collapse(content);
    return '';
  };
  const rendered = (el) => {
    try {
      const style = getComputedStyle(el);
      if (style.display === 'none' || style.visibility === 'hidden') return false;
      const box = el.getBoundingClientRect();
      return box.width > 0 && box.height > 0;
    } catch (e) {
      return false;
    }
  };
  const nameTest = (spec) => {
    if (!present(spec.name)) return () => true;
    if (spec.name_match === 'regex') {
      let re;
      try { re = new RegExp(spec.name); } catch (e) { return () => false; }
      return (el) => re.test(nameOf(el));
    }
    const wanted = collapse(spec.name).toLowerCase();
    if (spec.name_match === 'exact') return (el) => nameOf(el).toLowerCase() === wanted;
    return (el) => nameOf(el).toLowerCase().includes(wanted);
  };
  const rootOf = (spec) => (present(spec.within) ? document.querySelector(spec.within) : document);
  const all = (spec, given) => {
    const root = given || rootOf(spec);
    if (!root) return [];
    const roots = [root];
    for (let i = 0; i < roots.length; i++)
      for (const el of roots[i].querySelectorAll('*')) if (el.shadowRoot) roots.push(el.shadowRoot);
    const css = present(spec.css) ? spec.css : '*';
    const role = present(spec.role) ? spec.role.toLowerCase() : null;
    const named = nameTest(spec);
    const out = [];
    for (const r of roots)
      for (const el of r.querySelectorAll(css))
        if ((role === null || roleOf(el) === role) && named(el) && rendered(el)) out.push(el);
    return out;
  };
  const pick = (spec, matches) => {
    const at = spec.index || { at: 'first' };
    if (at.at === 'last') return matches.length ? matches[matches.length - 1] : null;
    if (at.at === 'nth') return at.i < matches.length ? matches[at.i] : null;
    return matches.length ? matches[0] : null;
  };
  const one = (spec, given) => pick(spec, all(spec, given));
  const valueOf = (el, attribute) => {
    if (attribute != null) return el.getAttribute(attribute);
    if (el.tagName === 'INPUT' || el.tagName === 'TEXTAREA' || el.tagName === 'SELECT') return el.value;
    return el.innerText;
  };
  const centre = (el) => el.scrollIntoView({ block: 'center', inline: 'center', behavior: 'instant' });
  const ref = (el) => {
    let n = el.getAttribute('data-qelmar-ref');
    if (!n) {
      window.__qelmarRefCounter = (window.__qelmarRefCounter || 0) + 1;
      n = String(window.__qelmarRefCounter);
      el.setAttribute('data-qelmar-ref', n);
    }
    return Number(n);
  };
  return { all, one, pick, valueOf, centre, ref, roleOf, nameOf, rendered, collapse };
})();
)JS";

bj::value nullable(const std::optional<std::string>& text) {
  return text ? bj::value(*text) : bj::value(nullptr);
}

bj::object spec_object(const ElementTarget& t) {
  bj::object index;
  switch (t.index.at) {
    case MatchIndex::At::First:
      index["at"] = "first";
      break;
    case MatchIndex::At::Last:
      index["at"] = "last";
      break;
    case MatchIndex::At::Nth:
      index["at"] = "nth";
      index["i"] = t.index.i;
      break;
  }
  const char* match = t.name_match == NameMatch::Exact   ? "exact"
                      : t.name_match == NameMatch::Regex ? "regex"
                                                         : "contains";
  return bj::object{
      {"role", nullable(t.role)},     {"name", nullable(t.name)}, {"css", nullable(t.fallback_selector)},
      {"within", nullable(t.within)}, {"name_match", match},      {"index", std::move(index)}};
}

// The library, `spec` and the body inside one immediately invoked function.
std::string script(const std::string& declarations, const char* body) {
  return std::string("(() => {") + kLibrary + declarations + body + "\n})()";
}

std::string with_spec(const ElementTarget& target) {
  return "const spec = " + spec(target) + ";\n";
}

std::string optional_spec(const std::optional<ElementTarget>& target) {
  return "const spec = " + (target ? spec(*target) : std::string("null")) + ";\n";
}

}  // namespace

std::string spec(const ElementTarget& target) {
  return bj::serialize(spec_object(target));
}

std::string tag_js(const ElementTarget& target) {
  return script(with_spec(target), R"JS(
for (const el of document.querySelectorAll('[data-qelmar-target]')) el.removeAttribute('data-qelmar-target');
const el = __q.one(spec);
if (!el) return false;
el.setAttribute('data-qelmar-target', '1');
__q.centre(el);
return true;)JS");
}

std::string count_js(const ElementTarget& target) {
  return script(with_spec(target), "\nreturn __q.all(spec).length;");
}

std::string value_js(const ElementTarget& target, const std::optional<std::string>& attribute) {
  return script(with_spec(target) + "const attribute = " + bj::serialize(nullable(attribute)) + ";\n", R"JS(
const el = __q.one(spec);
return el ? __q.valueOf(el, attribute) : null;)JS");
}

std::string signature_js(const ElementTarget& target) {
  return script(with_spec(target), R"JS(
const matches = __q.all(spec);
let length = 0;
for (const el of matches) length += String(el.innerText || '').length;
return matches.length + ':' + length;)JS");
}

std::string records_js(const ElementTarget& container, const std::vector<FieldSelector>& fields) {
  bj::array listed;
  for (const auto& f : fields) {
    auto field_spec = spec_object(f.target);
    field_spec["within"] = nullptr;  // each field is searched below its container
    const auto* attribute = std::get_if<ValueSource::Attribute>(&f.source.kind);
    listed.push_back(bj::object{{"field", f.field},
                                {"spec", std::move(field_spec)},
                                {"attribute", attribute ? bj::value(attribute->name) : nullptr}});
  }
  return script("const cspec = " + spec(container) + ";\nconst fields = " + bj::serialize(listed) + ";\n",
                R"JS(
return __q.all(cspec).map((container) => {
  const record = {};
  for (const f of fields) {
    const el = __q.one(f.spec, container);
    record[f.field] = el ? __q.valueOf(el, f.attribute) : null;
  }
  return record;
});)JS");
}

std::string scroll_to_bottom_js(const std::optional<ElementTarget>& target) {
  return script(optional_spec(target), R"JS(
const el = (spec && __q.one(spec)) || document.scrollingElement;
if (!el) return 0;
el.scrollTop = el.scrollHeight;
return el.scrollHeight;)JS");
}

std::string scroll_into_view_js(const ElementTarget& target) {
  return script(with_spec(target), R"JS(
const el = __q.one(spec);
if (!el) return false;
__q.centre(el);
return true;)JS");
}

std::string scroll_by_js(const std::optional<ElementTarget>& target, double dy) {
  return script(optional_spec(target) + "const dy = " + bj::serialize(bj::value(dy)) + ";\n", R"JS(
const el = (spec && __q.one(spec)) || document.scrollingElement;
if (!el) return true;
if (typeof el.scrollBy === 'function') el.scrollBy(0, dy);
else el.scrollTop = el.scrollTop + dy;
return true;)JS");
}

std::string locate_js(const ElementTarget& target) {
  return script(with_spec(target), R"JS(
const el = __q.one(spec);
if (!el) return null;
__q.centre(el);
const box = el.getBoundingClientRect();
if (!(box.width > 0 && box.height > 0)) return null;
return { x: box.left + box.width / 2, y: box.top + box.height / 2 };)JS");
}

std::string focus_js(const ElementTarget& target) {
  return script(with_spec(target), R"JS(
const el = __q.one(spec);
if (!el) return false;
__q.centre(el);
el.focus();
return true;)JS");
}

std::string describe_js(const ElementTarget& target, std::size_t limit) {
  return script(with_spec(target) + "const limit = " + std::to_string(limit) + ";\n", R"JS(
const cut = (s) => (s.length > 120 ? s.slice(0, 119) + '…' : s);
const matches = __q.all(spec);
return {
  total: matches.length,
  matches: matches.slice(0, limit).map((el) => ({
    ref: __q.ref(el),
    role: __q.roleOf(el) || el.tagName.toLowerCase(),
    name: cut(__q.nameOf(el)),
    text: cut(__q.collapse(el.innerText)),
  })),
};)JS");
}

std::string snapshot_js(std::size_t max_chars) {
  return script("const maxChars = " + std::to_string(max_chars) + ";\n", R"JS(
const lines = [];
let used = 0;
let cut = false;
const push = (depth, line) => {
  if (cut) return;
  const text = '  '.repeat(Math.min(depth, 8)) + line;
  if (used + text.length + 1 > maxChars) { cut = true; return; }
  lines.push(text);
  used += text.length + 1;
};
const clip = (s, n) => (s.length > n ? s.slice(0, n - 1) + '…' : s);
const acted = (el) => {
  const t = el.tagName;
  if (t === 'A' && el.hasAttribute('href')) return true;
  if (t === 'BUTTON' || t === 'INPUT' || t === 'TEXTAREA' || t === 'SELECT' || t === 'SUMMARY') return true;
  const role = el.getAttribute('role');
  if (role && ['button', 'link', 'checkbox', 'radio', 'tab', 'menuitem', 'option', 'switch', 'textbox',
               'combobox', 'listitem', 'row'].includes(role.toLowerCase())) return role !== 'listitem' && role !== 'row';
  return el.hasAttribute('onclick') || el.getAttribute('contenteditable') === 'true';
};
const skipped = new Set(['SCRIPT', 'STYLE', 'NOSCRIPT', 'TEMPLATE', 'HEAD', 'META', 'LINK']);
const describe = (el) => {
  let line = '[' + __q.ref(el) + '] ' + (__q.roleOf(el) || el.tagName.toLowerCase());
  const name = clip(__q.nameOf(el), 100);
  if (name) line += ' ' + JSON.stringify(name);
  if (el.tagName === 'INPUT') {
    const type = (el.getAttribute('type') || 'text').toLowerCase();
    line += ' type=' + type;
    if (type === 'checkbox' || type === 'radio') line += el.checked ? ' checked' : ' unchecked';
    else if (type !== 'password' && el.value) line += ' value=' + JSON.stringify(clip(el.value, 100));
    else if (type === 'password' && el.value) line += ' (filled)';
  } else if ((el.tagName === 'TEXTAREA' || el.tagName === 'SELECT') && el.value) {
    line += ' value=' + JSON.stringify(clip(el.value, 100));
  }
  return line;
};
const walk = (node, depth) => {
  if (cut) return;
  if (node.nodeType === Node.TEXT_NODE) {
    const text = __q.collapse(node.textContent);
    if (text) push(depth, clip(text, 300));
    return;
  }
  if (node.nodeType !== Node.ELEMENT_NODE || skipped.has(node.tagName)) return;
  if (!__q.rendered(node) && getComputedStyle(node).display !== 'contents') return;
  const t = node.tagName;
  if (t === 'IFRAME' || t === 'FRAME') { push(depth, '[frame ' + (node.getAttribute('src') || '') + ']'); return; }
  if (/^H[1-6]$/.test(t)) { push(depth, '#'.repeat(Number(t[1])) + ' ' + clip(__q.collapse(node.innerText), 200)); return; }
  if (acted(node)) { push(depth, describe(node)); return; }
  const kids = node.shadowRoot ? [...node.shadowRoot.childNodes, ...node.childNodes] : [...node.childNodes];
  for (const k of kids) walk(k, depth + (t === 'UL' || t === 'OL' || t === 'TABLE' ? 1 : 0));
};
if (document.body) walk(document.body, 0);
return { title: document.title, url: location.href, text: lines.join('\n'), cut };)JS");
}

}  // namespace zarvo_backend::services::browser::dom
