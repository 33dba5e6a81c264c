// YAML front matter of Markdown notes, read and rewritten: a block that reads as a mapping
// is written back (the update tool's path: write_mapping and assemble_with_frontmatter), and
// the new text reads as the same mapping with the body kept byte for byte; the provenance
// stamp of the review keeps the body byte for byte too. Nothing here may throw.

#include <string>
#include <variant>

#include "agent/tools/file_edits/markdown_frontmatter.hpp"
#include "platform/json.hpp"
#include "services/review/file_provenance.hpp"
#include "support/fuzz_input.hpp"

namespace {

namespace fm = zarvo_backend::agent::tools::markdown_frontmatter;
namespace prov = zarvo_backend::services::file_provenance;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  const auto extracted = fm::extract_frontmatter_with_body(text);
  if (const auto* with_body = std::get_if<fm::WithBody>(&extracted)) {
    const auto before = fm::yaml_mapping_to_json(with_body->mapping);
    const auto yaml = fm::write_mapping(with_body->mapping);
    if (yaml.index() == 0) {
      const std::string rewritten = fm::assemble_with_frontmatter(std::get<0>(yaml), with_body->body);
      const auto again = fm::extract_frontmatter_with_body(rewritten);
      const auto* again_body = std::get_if<fm::WithBody>(&again);
      ZARVO_FUZZ_CHECK(again_body != nullptr, "rewritten text does not read:\n%s", rewritten.c_str());
      ZARVO_FUZZ_CHECK(again_body->body == with_body->body);
      const auto after = fm::yaml_mapping_to_json(again_body->mapping);
      ZARVO_FUZZ_CHECK(before.index() == after.index());
      if (before.index() == 0)
        ZARVO_FUZZ_CHECK(platform::json::equal(std::get<0>(before), std::get<0>(after)), "%s\n---\n%s",
                         platform::json::to_string(boost::json::value(std::get<0>(before))).c_str(),
                         platform::json::to_string(boost::json::value(std::get<0>(after))).c_str());
    }
  }

  const auto block = prov::split_frontmatter(text);
  if (block) ZARVO_FUZZ_CHECK(text.ends_with(block->body));
  prov::ProvenanceAuthor author;
  const auto stamped =
      prov::apply(text, author, size % 2 ? prov::ValidationUpdate::Keep : prov::ValidationUpdate::Invalidate);
  if (stamped && block) {
    const auto stamped_block = prov::split_frontmatter(*stamped);
    ZARVO_FUZZ_CHECK(stamped_block.has_value());
    ZARVO_FUZZ_CHECK(stamped_block->body == block->body);
  }
  return 0;
}
