#pragma once
// Enrolled folders: a source folder whose PDFs and images the scanner keeps converted into an
// output folder. The folders are checked once, at creation, against the read and write roots
// the request carries (absolute, existing folders, compared in canonical form).
//
//   CreateEnrollmentRequest r{"/home/me/inbox", "/home/me/notes/inbox", {"/home/me"}, {"/home/me"}};
//   auto created = smart_ingest_enrollment_service::create(pool, r);

#include <optional>
#include <string>
#include <vector>

#include <boost/describe.hpp>

#include "models/ingest/smart_ingest.hpp"
#include "platform/json_record.hpp"
#include "platform/uuid.hpp"

namespace platform::pg {
class Pool;
}

namespace zarvo_backend::services::smart_ingest_enrollment_service {

using models::smart_ingest::SmartIngestEnrollment;

struct CreateEnrollmentRequest {
  std::string source_dir;
  std::string output_dir;
  std::vector<std::string> fs_roots;
  std::vector<std::string> fs_write_roots;
  bool create_directory = false;
};
BOOST_DESCRIBE_STRUCT(CreateEnrollmentRequest, (),
                      (source_dir, output_dir, fs_roots, fs_write_roots, create_directory))
ZARVO_JSON_RECORD(CreateEnrollmentRequest)

struct CreateEnrollmentResponse {
  std::optional<SmartIngestEnrollment> enrollment;
  bool requires_directory_creation = false;
  std::string output_dir;
};
BOOST_DESCRIBE_STRUCT(CreateEnrollmentResponse, (), (enrollment, requires_directory_creation, output_dir))
ZARVO_JSON_RECORD(CreateEnrollmentResponse)

struct UpdateEnrollmentRequest {
  std::optional<bool> enabled;
};
BOOST_DESCRIBE_STRUCT(UpdateEnrollmentRequest, (), (enabled))
ZARVO_JSON_RECORD(UpdateEnrollmentRequest)

// Where an output folder lands, and whether it has yet to be made.
struct ResolvedDir {
  std::string path;
  bool needs_creation = false;
};

// Every function throws AppError: bad_request with the refusal's text, not_found "not found",
// internal for a folder that cannot be made, database for a failed statement. An enrolment
// belongs to the user who made it (none stored: the built-in local user); the functions that
// take an `owner` see that user's only.
// Every enrolment, for the periodic scan.
std::vector<SmartIngestEnrollment> list(platform::pg::Pool& pool);
std::vector<SmartIngestEnrollment> list(platform::pg::Pool& pool, const platform::Uuid& owner);
std::optional<SmartIngestEnrollment> find(platform::pg::Pool& pool, const platform::Uuid& owner,
                                          const platform::Uuid& id);
// Checks the folders, then (unless the output folder is missing and `create_directory` is
// false, which answers without a row and creates nothing) makes the output folder and the row.
CreateEnrollmentResponse create(platform::pg::Pool& pool, const platform::Uuid& owner,
                                const CreateEnrollmentRequest& request);
SmartIngestEnrollment update(platform::pg::Pool& pool, const platform::Uuid& owner, const platform::Uuid& id,
                             std::optional<bool> enabled);
void remove(platform::pg::Pool& pool, const platform::Uuid& owner, const platform::Uuid& id);

// The output folder `requested` resolves to under `write_roots` (canonical folders): its own
// canonical form when it exists, else its nearest existing ancestor's followed by the missing
// names. Creates nothing.
ResolvedDir resolve_dir_target(const std::string& requested, const std::vector<std::string>& write_roots);

}  // namespace zarvo_backend::services::smart_ingest_enrollment_service
