// Effect declarations and their JSON, the tiers they imply, the fixed tool sets, the
// filtered registry and the catalogue.
#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>

#include <algorithm>
#include <iostream>
#include <map>
#include <set>

#include "agent/loop/effects.hpp"
#include "agent/tool_sets.hpp"

namespace {

namespace json = boost::json;
namespace effects = zarvo_backend::agent::effects;
namespace registry = zarvo_backend::agent::registry;
using effects::EffectSchema;
using effects::Tier;
using E = EffectSchema;
using Path = effects::PathGlobSchema;
using TypeRef = effects::TypeRefSchema;
using Method = effects::HttpMethodSchema;
using Domain = effects::DomainConstraintSchema;
using Recipient = effects::RecipientConstraintSchema;

// Takes a span, so vectors of any length fit. The same text serves for the comparison and as the
// message of a failed check.
std::string text(std::span<const EffectSchema> list) {
  return json::serialize(effects::effects_to_json(list));
}

// The JSON is compared as an exact string, so the order of the members counts as much as their
// values. The same list then goes to tier_of, which ties the written form and the derived tier to
// one declaration.
TEST(Effects, DeclarationsAreWrittenWithTheirTagFirstAndTheirTierDerived) {
  struct Case {
    // A label for failure messages. It is not looked up in a registry, so "none" and "literal
    // recipient" may stand beside tool names.
    const char* tool;
    std::vector<EffectSchema> effects;
    const char* json;
    Tier tier;
  };
  // A member that a kind does not use is left as {} and is not written: in_ssrf_allowlist has no
  // pointer. The tier follows from the effects: move_file reads and writes, so the write decides.
  // A literal GET is a bounded read, but a method taken from the input could be anything and
  // counts as irreversible. An empty list gives "[]" and Read. The spellings o_s_state and
  // linked_in are part of the written form.
  const Case cases[] = {
      {"read_file",
       {{E::ReadPath{{Path::Kind::FromInput, "/path"}}}},
       R"([{"effect":"read_path","glob":{"kind":"from_input","pointer":"/path"}}])",
       Tier::Read},
      {"write_file",
       {{E::WritePath{{Path::Kind::FromInput, "/path"}}}},
       R"([{"effect":"write_path","glob":{"kind":"from_input","pointer":"/path"}}])",
       Tier::ReversibleMutation},
      {"move_file",
       {{E::ReadPath{{Path::Kind::FromInput, "/source_path"}}},
        {E::WritePath{{Path::Kind::FromInput, "/dest_path"}}}},
       R"([{"effect":"read_path","glob":{"kind":"from_input","pointer":"/source_path"}},)"
       R"({"effect":"write_path","glob":{"kind":"from_input","pointer":"/dest_path"}}])",
       Tier::ReversibleMutation},
      {"fetch_url",
       {{E::OutboundHttp{{Method::Kind::Literal, effects::HttpMethod::Get, {}},
                         {Domain::Kind::InSsrfAllowlist, {}}}}},
       R"([{"effect":"outbound_http","method":{"kind":"literal","value":"GET"},"domain":{"kind":"in_ssrf_allowlist"}}])",
       Tier::BoundedRead},
      {"http_request",
       {{E::OutboundHttp{{Method::Kind::FromInput, {}, "/method"}, {Domain::Kind::InSsrfAllowlist, {}}}}},
       R"([{"effect":"outbound_http","method":{"kind":"from_input","pointer":"/method"},)"
       R"("domain":{"kind":"in_ssrf_allowlist"}}])",
       Tier::IrreversibleSideEffect},
      {"send_email",
       {{E::ExternalAction{effects::Channel::Email, {Recipient::Kind::FromInput, "/to"}}}},
       R"([{"effect":"external_action","channel":"email","recipient":{"kind":"from_input","pointer":"/to"}}])",
       Tier::IrreversibleSideEffect},
      {"execute_command",
       {{E::ExecuteCommand{{Path::Kind::FromInput, "/working_dir"}}}},
       R"([{"effect":"execute_command","working_dir":{"kind":"from_input","pointer":"/working_dir"}}])",
       Tier::CommandExecution},
      {"get_row",
       {{E::ReadEntityType{{TypeRef::Kind::InScope, {}}}}},
       R"([{"effect":"read_entity_type","name":{"kind":"in_scope"}}])",
       Tier::Read},
      {"create_row",
       {{E::WriteEntityType{{TypeRef::Kind::FromInput, "/entity_type_id"}}}},
       R"([{"effect":"write_entity_type","name":{"kind":"from_input","pointer":"/entity_type_id"}}])",
       Tier::ReversibleMutation},
      {"load_doc",
       {{E::ReadInternalState{effects::InternalSurface::EmbeddedDocs}}},
       R"([{"effect":"read_internal_state","surface":"embedded_docs"}])",
       Tier::Read},
      {"process",
       {{E::OSState{effects::OSStateKind::Process}}},
       R"([{"effect":"o_s_state","kind":"process"}])",
       Tier::DisallowedByDefault},
      {"none", {}, "[]", Tier::Read},
      {"literal recipient",
       {{E::ExternalAction{effects::Channel::LinkedIn, {Recipient::Kind::Any, {}}}},
        {E::SchemaModify{{TypeRef::Kind::Literal, "Contacts"}}},
        {E::WriteInternalState{effects::InternalSurface::FilesystemChangeQueue}}},
       R"([{"effect":"external_action","channel":"linked_in","recipient":{"kind":"any"}},)"
       R"({"effect":"schema_modify","name":{"kind":"literal","value":"Contacts"}},)"
       R"({"effect":"write_internal_state","surface":"filesystem_change_queue"}])",
       Tier::IrreversibleSideEffect},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text(c.effects), c.json) << c.tool;
    EXPECT_EQ(effects::tier_of(c.effects), c.tier) << c.tool;
  }
}

// Each pair is tried in both orders, so a tier_of that took the first or the last effect would
// fail one of the two.
TEST(Effects, TheToolTierIsTheMostSevereInSeverityOrderNotDeclarationOrder) {
  // One effect for each tier that the pairs below combine. Their path kinds play no part in the
  // tiers expected here.
  const EffectSchema read{E::ReadPath{{Path::Kind::InReadAllowlist, {}}}};
  const EffectSchema write{E::WritePath{{Path::Kind::InWriteAllowlist, {}}}};
  const EffectSchema command{E::ExecuteCommand{{Path::Kind::InWriteAllowlist, {}}}};
  const EffectSchema os{E::OSState{effects::OSStateKind::Cron}};
  const EffectSchema external{
      E::ExternalAction{effects::Channel::Telegram, {Recipient::Kind::Literal, "me"}}};
  struct Case {
    std::vector<EffectSchema> list;
    Tier tier;
  };
  // Read together, the pairs place a write above a read, a command above an external action, and
  // OS state above a command. External with command therefore gives CommandExecution, although
  // sending something is irreversible.
  const Case cases[] = {
      {{read, write}, Tier::ReversibleMutation},     {{write, read}, Tier::ReversibleMutation},
      {{os, command}, Tier::DisallowedByDefault},    {{command, os}, Tier::DisallowedByDefault},
      {{command, external}, Tier::CommandExecution}, {{external, command}, Tier::CommandExecution},
  };
  for (const auto& c : cases) EXPECT_EQ(effects::tier_of(c.list), c.tier) << text(c.list);
  // Only a literal GET is a bounded read.
  for (auto m : {effects::HttpMethod::Head, effects::HttpMethod::Options, effects::HttpMethod::Post}) {
    // HEAD and OPTIONS count as irreversible too, although HTTP defines them as reading methods. A
    // fixed domain does not lower the tier either.
    EffectSchema e{E::OutboundHttp{{Method::Kind::Literal, m, {}}, {Domain::Kind::Literal, "example.com"}}};
    EXPECT_EQ(e.tier(), Tier::IrreversibleSideEffect) << effects::name(m);
  }
  // A method of any kind might be a POST, so it gets the tier of the worst case, like one taken
  // from the input.
  EffectSchema any{E::OutboundHttp{{Method::Kind::Any, {}, {}}, {Domain::Kind::FromInput, "/url"}}};
  EXPECT_EQ(any.tier(), Tier::IrreversibleSideEffect);
  // A single effect is written as a bare object, while effects_to_json puts a list of them into an
  // array. The kind "any" stands without a value.
  EXPECT_EQ(
      json::serialize(any.to_json()),
      R"({"effect":"outbound_http","method":{"kind":"any"},"domain":{"kind":"from_input","pointer":"/url"}})");
  // Compares the two tiers through severity() itself, because the order of the enumerators does
  // not have to match it.
  EXPECT_LT(effects::severity(Tier::CommandExecution), effects::severity(Tier::DisallowedByDefault));
}

// The number of built tools of a set.
template <std::size_t N>
std::size_t built_count(const std::array<registry::ToolSetEntry, N>& set) {
  // N lets the one helper serve both sets, whose arrays differ in length. count_if returns a
  // signed count, hence the cast to the type that size() uses.
  return static_cast<std::size_t>(std::count_if(set.begin(), set.end(), registry::is_built));
}

TEST(ToolSets, TheSetsHoldTheirCountsWithoutRepeatsAndRegistriesOnlyBuiltTools) {
  // Both sets go into one std::set, which drops repeats, so a name used twice, within a set or
  // across the two, would bring the size below the number of entries.
  std::set<std::string_view> names;
  for (const auto& e : registry::kDefaultToolSet) names.insert(e.name);
  for (const auto& e : registry::kLocalOnlyToolSet) names.insert(e.name);
  EXPECT_EQ(names.size(), 121u);
  const std::size_t built = built_count(registry::kDefaultToolSet);
  const std::size_t built_local = built_count(registry::kLocalOnlyToolSet);
  // Counts entries where the check above counts distinct names. Both have to change when a tool is
  // added or removed.
  EXPECT_EQ(built + built_local, 121u);  // every tool of the sets is built
  EXPECT_EQ(registry::build_default_registry().size(), built);
  // nullopt means that no filter was given, so the whole default set comes back. An empty list is
  // another case and keeps just the always-kept tools, as the next test shows.
  EXPECT_EQ(registry::build_filtered_registry(std::nullopt, false).size(), built);
  EXPECT_EQ(registry::build_filtered_registry(std::nullopt, true).size(), built + built_local);
  // Adds to an existing registry in place. The result must be as large as the filtered registry
  // built with the local flag set.
  auto with_local = registry::build_default_registry();
  registry::register_local_only_tools(with_local);
  EXPECT_EQ(with_local.size(), built + built_local);
  EXPECT_TRUE(with_local.has_tool("verify_edits"));
  for (const auto& name : with_local.tool_names()) EXPECT_TRUE(registry::is_built_tool(name)) << name;
  for (const auto& def : with_local.definitions()) EXPECT_NE(def.description, "Not available in this build.");
}

TEST(ToolSets, TheFilterKeepsListedNamesAndTheAlwaysKeptToolsThatAreBuilt) {
  std::vector<std::string> kept;
  // Starts from the declared list but takes just the built tools, since a registry would leave the
  // others out. It is sorted because tool_names() is compared with it element by element.
  for (auto name : registry::kAlwaysKeptTools)
    if (registry::is_built_tool(name)) kept.emplace_back(name);
  std::sort(kept.begin(), kept.end());
  // Guards against a list that came out empty, with which the comparisons below would prove
  // little.
  EXPECT_NE(std::find(kept.begin(), kept.end(), "read_tool_result"), kept.end());
  // The unknown name is passed over without an error and leaves no trace in the result.
  auto with_grep = registry::build_filtered_registry(std::vector<std::string>{"grep", "no_such_tool"}, false);
  auto expected = kept;
  // This relies on grep not being an always-kept tool: if it became one, the expected list would
  // hold it twice and the comparison would fail.
  expected.push_back("grep");
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(with_grep.tool_names(), expected);
  // The local flag is true here and the result is still just the kept tools, so the flag makes
  // local-only tools eligible but does not add them to a list that does not name them.
  EXPECT_EQ(registry::build_filtered_registry(std::vector<std::string>{}, true).tool_names(), kept);
  // A listed name whose tool is not built is not offered either (while any tool is unbuilt).
  for (const auto& entry : registry::kDefaultToolSet) {
    // Skips to the first unbuilt tool, checks that one and stops. When each entry is built, the
    // loop ends without checking anything.
    if (registry::is_built(entry)) continue;
    const std::string name(entry.name);
    EXPECT_FALSE(registry::build_filtered_registry(std::vector<std::string>{name}, false).has_tool(name))
        << name;
    break;
  }
  auto local_name = std::vector<std::string>{"verify_edits", "read_file"};
  // Naming a local-only tool is not enough without the flag, and the other name in the same list
  // is still honoured.
  EXPECT_FALSE(registry::build_filtered_registry(local_name, false).has_tool("verify_edits"));
  EXPECT_TRUE(registry::build_filtered_registry(local_name, false).has_tool("read_file"));
  EXPECT_TRUE(registry::build_filtered_registry(local_name, true).has_tool("verify_edits"));
}

TEST(ToolSets, APlaceholderAnswersThatItIsNotAvailableAndTheCatalogueSaysSo) {
  zarvo_backend::agent::tool::ToolContext ctx;
  auto reg = registry::build_default_registry();
  std::map<std::string, bool> available;
  // Keyed by name because the catalogue is sorted in its own way and the sets are not walked in
  // that order. A tool missing from the catalogue makes at() throw below.
  for (const auto& e : registry::tool_catalog(true)) available[e.name] = e.available;
  for (const auto& entry : registry::kDefaultToolSet) {
    EXPECT_EQ(available.at(std::string(entry.name)), registry::is_built(entry)) << entry.name;
    // A built entry has just its catalogue flag checked. What follows concerns placeholders and
    // does not run for a set that is fully built.
    if (registry::is_built(entry)) continue;
    EXPECT_FALSE(reg.has_tool(entry.name)) << entry.name;
    // Made straight from the set's entry, because the registry, as just checked, does not hold a
    // placeholder.
    auto tool = registry::make_set_tool(entry);
    // The placeholder answers with an error result that names the tool and does not throw, so a
    // caller can treat it like any other failed call.
    auto result = tool->call(json::object(), ctx);
    EXPECT_TRUE(result.is_error());
    EXPECT_EQ(result.content, "Tool `" + std::string(entry.name) + "` is not available in this build");
    EXPECT_EQ(tool->category(), entry.category);
    EXPECT_TRUE(tool->effect_schema().empty());
  }
}

TEST(ToolSets, PrintsTheToolsLeftToBuildPerSubsystem) {
  // An ordered map, so the report lists the subsystems by rising number.
  std::map<int, std::vector<std::string_view>> left;
  std::size_t total = 0;
  // A generic lambda, since the two sets are arrays of different lengths and therefore of
  // different types.
  auto collect = [&](const auto& set) {
    for (const auto& e : set)
      if (!registry::is_built(e)) {
        left[e.subsystem].push_back(e.name);
        ++total;
      }
  };
  collect(registry::kDefaultToolSet);
  collect(registry::kLocalOnlyToolSet);
  std::cout << total << " of 121 tools are placeholders\n";
  for (const auto& [subsystem, names] : left) {
    std::cout << "  subsystem " << subsystem << " (" << names.size() << "):";
    for (auto n : names) std::cout << ' ' << n;
    std::cout << '\n';
  }
  // Adds up the groups again, so the printed lists are known to account for the total. With
  // nothing left to build both are 0 and just the first line is printed.
  std::size_t counted = 0;
  for (const auto& [subsystem, names] : left) counted += names.size();
  EXPECT_EQ(counted, total);
}

TEST(ToolCatalog, SortedByCategoryThenNameWithEntriesInTheirMemberOrder) {
  auto catalog = registry::tool_catalog(true);
  // An ASSERT, because front() and back() below need a catalogue that is not empty.
  ASSERT_EQ(catalog.size(), 121u);
  // The difference, 121 - 98, means that 23 tools belong to the local-only set.
  EXPECT_EQ(registry::tool_catalog(false).size(), 98u);
  EXPECT_EQ(catalog.front().category, "authoring");
  EXPECT_EQ(catalog.front().name, "create_file_template");
  EXPECT_EQ(catalog.back().category, "web");
  // Begins at 1 to compare each entry with the one before it. The order is strict, so two entries
  // with the same category and name would fail as well.
  for (std::size_t i = 1; i < catalog.size(); ++i) {
    const auto& a = catalog[i - 1];
    const auto& b = catalog[i];
    EXPECT_TRUE(a.category < b.category || (a.category == b.category && a.name < b.name)) << a.name << b.name;
  }
  const auto first = json::serialize(catalog.front().to_json());
  // rfind with position 0 can match just at the start, so a result of 0 means that the text begins
  // with this prefix.
  EXPECT_EQ(first.rfind(R"({"name":"create_file_template","description":")", 0), 0u) << first;
  // Built now: its one declared effect and the tier that follows from it.
  EXPECT_NE(first.find(R"(","category":"authoring","effects":[{"effect":"write_internal_state","surface":)"
                       R"("template_library"}],"tier":"reversible_mutation","input_schema":{)"),
            std::string::npos)
      << first;
  // Taken from is_built_tool instead of being written as true, so the check holds whether or not
  // the tool is built. The brace before "available" closes the input schema, which makes the flag
  // the last member.
  const std::string availability = registry::is_built_tool("create_file_template") ? "true" : "false";
  EXPECT_NE(first.find(R"(},"available":)" + availability + "}"), std::string::npos) << first;
  EXPECT_TRUE(registry::catalog_to_json(catalog).as_array().size() == 121);
  // A catalogue without the local-only set has no browser tools.
  for (const auto& e : registry::tool_catalog(false)) EXPECT_NE(e.category, "browser") << e.name;
}

}  // namespace
