/*
 * Binds the index administration records to JSON. All but one use the general record or
 * enumeration form; the prioritisation request holds a variant and has its own reader and writer.
 * The reader goes over the same value twice, first for "kind" and then for the members of the
 * chosen variant.
 */
#include "models/rag_admin.hpp"

#include <boost/json/object.hpp>

#include "platform/json_record.hpp"

namespace zarvo_backend::models::rag {

ZARVO_JSON_RECORD_IMPL(RagHealthResponse)
ZARVO_JSON_ENUM_IMPL(TargetState)
ZARVO_JSON_RECORD_IMPL(EnrolledEntityTypeView)
ZARVO_JSON_RECORD_IMPL(EnrolledFolderView)
ZARVO_JSON_RECORD_IMPL(QueueSummary)
ZARVO_JSON_RECORD_IMPL(IndexedTargetsResponse)
ZARVO_JSON_RECORD_IMPL(EnrollEntityTypeRequest)
ZARVO_JSON_RECORD_IMPL(ReindexRowRequest)
ZARVO_JSON_RECORD_IMPL(RagRowStatusResponse)
ZARVO_JSON_RECORD_IMPL(EnrollFolderRequest, .defaults = {"recursive", "exclude_globs"})
ZARVO_JSON_RECORD_IMPL(IndexedFileRow)
ZARVO_JSON_RECORD_IMPL(SkippedFileRow)
ZARVO_JSON_RECORD_IMPL(PagedIndexedFiles, .name = "PagedFiles")
ZARVO_JSON_RECORD_IMPL(PagedSkippedFiles, .name = "PagedFiles")
ZARVO_JSON_RECORD_IMPL(FolderFilesResponse)
ZARVO_JSON_RECORD_IMPL(FileStatusEntry)
ZARVO_JSON_RECORD_IMPL(SubdirSummary)
ZARVO_JSON_RECORD_IMPL(FileStatusesResponse)
ZARVO_JSON_RECORD_IMPL(FileActionRequest)

ZARVO_JSON_ENUM_IMPL(PrioritiseKind)
ZARVO_JSON_RECORD_IMPL(EntityTypeTarget, .name = "variant PrioritiseTargetRequest::EntityType")
ZARVO_JSON_RECORD_IMPL(FolderTarget, .name = "variant PrioritiseTargetRequest::Folder")

namespace {

// Declares "kind" alone, so the first pass can succeed whichever variant's members stand beside
// it.
struct PrioritiseHead {
  PrioritiseKind kind = PrioritiseKind::EntityType;
};
BOOST_DESCRIBE_STRUCT(PrioritiseHead, (), (kind))
ZARVO_JSON_RECORD(PrioritiseHead)
ZARVO_JSON_RECORD_IMPL(PrioritiseHead, .name = "PrioritiseTargetRequest")

PrioritiseTargetRequest read_prioritise(const boost::json::value& v, platform::json::Context& c) {
  // Tested before the head is read, so that an array or string is reported against the whole
  // request type.
  if (!v.is_object())
    platform::json::fail_invalid_type(c, v, "internally tagged enum PrioritiseTargetRequest");
  const auto head = platform::json::read<PrioritiseHead>(v, c);
  // For {"kind": "folder", "root_path": "/a"} the head yields Folder, and this second read takes
  // "/a" from the same object.
  if (head.kind == PrioritiseKind::Folder) return {platform::json::read<FolderTarget>(v, c)};
  return {platform::json::read<EntityTypeTarget>(v, c)};
}

boost::json::value write_prioritise(const PrioritiseTargetRequest& r) {
  if (const auto* f = std::get_if<FolderTarget>(&r.target))
    return boost::json::object{{"kind", "folder"}, {"root_path", f->root_path}};
  // Reached only when the target is not a folder. With a third alternative in the variant,
  // std::get would throw std::bad_variant_access here, so a new variant needs its own branch in
  // both functions.
  return boost::json::object{{"kind", "entity_type"},
                             {"entity_type_id", std::get<EntityTypeTarget>(r.target).entity_type_id.str()}};
}

}  // namespace

ZARVO_JSON_CUSTOM_IMPL(PrioritiseTargetRequest, read_prioritise, write_prioritise)

}  // namespace zarvo_backend::models::rag
