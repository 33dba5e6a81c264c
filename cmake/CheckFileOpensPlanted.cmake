# Script mode (cmake -DROOT=<source folder> -DWORK=<scratch folder> -P CheckFileOpensPlanted.cmake):
# runs CheckFileOpens.cmake over small trees with one planted line each, and fails unless it
# refuses every raw open, stat or walk and one call more than a listed file may have, and passes
# the calls that go through safe_files, a comment, and a listed file's reviewed calls.

set(check "${ROOT}/cmake/CheckFileOpens.cmake")

# name;expected outcome;file;its line
# name|expected outcome|file|its line (no semicolons: they would split the list)
set(cases
  "ifstream|refused|backend/src/services/ingest/planted.cpp|  std::ifstream in(path)"
  "ofstream|refused|backend/src/agent/planted.cpp|std::ofstream out(path, std::ios::binary)"
  "fopen|refused|desktop/src/planted.cpp|  FILE* f = fopen(path.c_str(), \"r\")"
  "open|refused|backend/src/services/planted.cpp|  int fd = ::open(path.c_str(), O_RDONLY)"
  "openat|refused|backend/src/routes/planted.cpp|  int fd = ::openat(dir, name, O_RDONLY)"
  "opendir|refused|backend/src/services/planted.cpp|  DIR* d = opendir(path.c_str())"
  "stat|refused|llm_core/planted.cpp|  if (::stat(path.c_str(), &st) != 0) return"
  "lstat|refused|backend/src/planted.hpp|  ::lstat(p.c_str(), &st)"
  "realpath|refused|backend/src/services/planted.cpp|  char* r = realpath(p.c_str(), nullptr)"
  "iterator|refused|backend/src/agent/code/planted.cpp|  fs::recursive_directory_iterator it(root)"
  "canonical|refused|backend/src/services/files/planted.cpp|  auto c = fs::canonical(requested, ec)"
  "weakly_canonical|refused|backend/src/routes/planted.cpp|  auto c = std::filesystem::weakly_canonical(p, ec)"
  "exists|refused|backend/src/agent/tools/planted.cpp|  if (fs::exists(fs::symlink_status(p, ec))) return"
  "is_directory|refused|backend/src/services/planted.cpp|  if (std::filesystem::is_directory(root, ec)) walk(root)"
  "status|refused|desktop/src/planted.cpp|  auto st = fs::status(path, ec)"
  "file_size|refused|backend/src/services/planted.cpp|  auto n = fs::file_size(path, ec)"
  "boost|refused|backend/src/services/planted.cpp|  boost::filesystem::path p(x)"
  "access|refused|backend/src/agent/planted.cpp|  if (::access(p.c_str(), R_OK) == 0) return"
  "readlink|refused|backend/src/agent/planted.cpp|  auto n = readlink(p.c_str(), buffer, sizeof buffer)"
  "safe_canonical|passed|backend/src/services/planted.cpp|  auto c = platform::safe_files::canonical(root)"
  "member_access|passed|backend/src/services/planted.cpp|  auto grant = token.access(scope)"
  "safe_open|passed|backend/src/services/planted.cpp|  auto f = platform::safe_files::open_regular(path)"
  "member_open|passed|backend/src/services/planted.cpp|  auto doc = pdf_render::PdfDocument::open(bytes)"
  "fdopendir|passed|backend/src/services/planted.cpp|  DIR* d = ::fdopendir(fd)"
  "comment|passed|backend/src/services/planted.cpp|  // std::ifstream would follow a link here"
  "listed|passed|backend/src/services/sync/seed_service_file.cpp|  std::ifstream a(x)"
  "one_more|refused|backend/src/services/sync/seed_service_file.cpp|  std::ifstream a(x)\nstd::ifstream b(y)")

foreach(entry IN LISTS cases)
  string(REPLACE "|" ";" parts "${entry}")
  list(GET parts 0 name)
  list(GET parts 1 outcome)
  list(GET parts 2 path)
  list(GET parts 3 line)
  set(tree "${WORK}/${name}")
  file(REMOVE_RECURSE "${tree}")
  file(MAKE_DIRECTORY "${tree}/cmake")
  file(WRITE "${tree}/${path}" "${line}\n\nint planted = 0;\n")
  execute_process(COMMAND ${CMAKE_COMMAND} -DROOT=${tree} -P ${check}
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(outcome STREQUAL "refused" AND rc EQUAL 0)
    message(SEND_ERROR "${name}: the check passed a tree it should refuse")
  elseif(outcome STREQUAL "passed" AND NOT rc EQUAL 0)
    message(SEND_ERROR "${name}: the check refused a tree it should pass:\n${err}")
  endif()
endforeach()
