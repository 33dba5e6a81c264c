// The inputs of a transform run against the real database: a product of the input rows past the
// cap is refused from the inputs' sizes, with the address space the process may still take held
// far below what building every combination would need.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cstddef>
#include <fstream>
#include <limits>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "backend/entity_test_support.hpp"
#include "error.hpp"
#include "models/workflows/orchestration_templates.hpp"
#include "platform/pg.hpp"
#include "services/processes/process_gate.hpp"
#include "services/workflows/template_service.hpp"
#include "services/workflows/transform_service.hpp"
#include "support/pg_harness.hpp"

namespace transform_inputs_test {
namespace {

namespace pg = platform::pg;
namespace transform = zarvo_backend::services::transform_service;
namespace gate = zarvo_backend::services::process_gate;
namespace orch = zarvo_backend::models::orchestration;
using platform::Uuid;
using zarvo_backend::error::AppError;

// The process's address space now, from /proc/self/status.
std::size_t address_space_bytes() {
  std::ifstream status("/proc/self/status");
  std::string key;
  while (status >> key) {
    if (key == "VmSize:") {
      std::size_t kib = 0;
      status >> kib;
      return kib * 1024;
    }
    status.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
  }
  return 0;
}

// While it lives, the process may grow its address space by `headroom` bytes at most.
class AddressSpaceCap {
 public:
  explicit AddressSpaceCap(std::size_t headroom) {
    ::getrlimit(RLIMIT_AS, &saved_);
    rlimit capped = saved_;
    capped.rlim_cur = address_space_bytes() + headroom;
    ::setrlimit(RLIMIT_AS, &capped);
  }
  AddressSpaceCap(const AddressSpaceCap&) = delete;
  AddressSpaceCap& operator=(const AddressSpaceCap&) = delete;
  ~AddressSpaceCap() { ::setrlimit(RLIMIT_AS, &saved_); }

 private:
  rlimit saved_{};
};

class TransformInputs : public zarvo_test::DatabaseSuite {};

TEST_F(TransformInputs, AProductPastTheCapIsRefusedWithoutBuildingItsCombinations) {
  const Uuid user = Uuid::v4();
  pool().exec("INSERT INTO users (user_id) VALUES ($1)", {pg::uuid(user)});
  constexpr const char* kFields = R"([{"name":"title","field_type":"text","required":false}])";
  const auto output = zarvo_entity_test::create_shared_type(pool(), user, kFields, "Ideas");
  // Four input types of 40 rows each: 2,560,000 combinations, gigabytes when built.
  transform::RunTransformRequest request;
  for (const char* name : {"Alpha", "Bravo", "Charlie", "Delta"}) {
    const auto type = zarvo_entity_test::create_shared_type(pool(), user, kFields, name);
    auto& rows = request.input_rows.rows[type];
    for (int i = 0; i < 40; ++i)
      rows.push_back(zarvo_entity_test::insert_shared_row(pool(), type, user, R"({"title":"row"})"));
  }
  orch::CreateTemplateRequest created;
  created.name = "Combine";
  created.prompt_text = "Combine {{Alpha.title}} and {{Delta.title}}";
  created.output_entity_type_id = output;
  const auto prompt = zarvo_backend::services::template_service::create_template(pool(), user, created);
  auto process_gate = gate::ProcessGate::load(shared_pool());

  std::optional<std::string> refusal;
  {
    AddressSpaceCap cap(std::size_t{512} << 20);
    try {
      (void)transform::run_transform(shared_pool(), process_gate, nullptr, user, prompt.template_id, request);
    } catch (const AppError& e) {
      refusal = e.text();
    } catch (const std::bad_alloc&) {
      refusal = "out of memory";
    }
  }
  EXPECT_EQ(refusal, "Cross-product produces 2560000 combinations, max is 500");
  // Refused before the run took its place in the queue.
  EXPECT_EQ(pool()
                .exec("SELECT count(*) FROM processes WHERE user_id = $1", {pg::uuid(user)})
                .one()
                .get<std::int64_t>(0),
            0);
}

}  // namespace
}  // namespace transform_inputs_test
