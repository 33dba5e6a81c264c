# Script mode (cmake -DROOT=<source folder> -P CheckFileOpens.cmake): fails when a source file
# outside platform/ opens, stats or walks a path by its text more often than the reviewed list
# below allows. Paths under a user's folder are reached through platform/safe_files (each
# folder from its parent's descriptor, no link followed); the few raw calls that stay are the
# program's own files or canonicalise what a request named, and each is listed with its reason.
# A line counts once; comment lines do not count.
#   std::ifstream / ofstream / fstream, fopen, ::open, ::openat, opendir, ::stat, ::lstat,
#   realpath, std::filesystem's directory iterators

get_filename_component(ROOT "${ROOT}" ABSOLUTE)

set(pattern "std::(i|o)?fstream|(^|[^A-Za-z0-9_])fopen\\(|(^|[^A-Za-z0-9_>])::open\\(|::openat\\(|(^|[^A-Za-z0-9_])opendir\\(|::stat\\(|::lstat\\(|(^|[^A-Za-z0-9_])realpath\\(|directory_iterator")

# file|lines allowed|why
set(reviewed
  "backend/src/agent/tools/commands/background_process.cpp|1|the output file the process's own sandbox writes, opened without a link"
  "backend/src/agent/tools/commands/command_capture.cpp|2|the capture folder the runner made for the command"
  "backend/src/routes/files/filesystem_ws.cpp|1|canonicalises the folder a watch request names"
  "backend/src/routes/llm/llm_settings_config.cpp|1|the program's own settings file in its home"
  "backend/src/services/agent_config/skill_folder_service.cpp|2|a skill file opened by descriptor (openat, no link) and its canonical SKILL.md looked at without following a link"
  "backend/src/services/browser/browser_session.cpp|2|the browser's own log and profile folders in the program's home"
  "backend/src/services/files/fs_browser_service.cpp|5|canonicalises and looks at the folder a browse request names before it is opened"
  "backend/src/services/files/referencing_rows_service.cpp|1|looks at the canonical path a request names"
  "backend/src/services/files/symbol_catalog_service.cpp|2|canonicalises and looks at the root a request names"
  "backend/src/agent/tools/commands/execute_command_tool.cpp|1|the working folder's device and inode kept with a queued approval, which approving compares by descriptor"
  "backend/src/services/files/uid_index_service.cpp|5|canonicalises and looks at the roots a request names"
  "backend/src/services/llm/llm_key_service.cpp|5|the program's own key file in its home"
  "backend/src/services/retrieval/rag_folder_walk.cpp|1|looks at a canonical file the walk found"
  "backend/src/services/retrieval/rag_ingestion_agent.cpp|1|tells a removed file from one still there"
  "backend/src/services/sync/seed_service_file.cpp|1|the program's own seed file, made exclusively"
  "backend/src/services/sync/snapshot_service.cpp|4|the program's own snapshot folder: archives made exclusively, read without a link, and the start-up sweep of their partial files"
  "backend/src/services/sync/sync_config.cpp|2|the program's own sync settings file"
  "desktop/src/env_file.cpp|1|the program's own environment file"
  "desktop/src/environment.cpp|1|the program's own environment file"
  "desktop/src/home.cpp|2|the program's own pid file and the kernel's /proc entry of a pid")

set(faults "")
set(counted 0)
file(GLOB_RECURSE files RELATIVE "${ROOT}"
  "${ROOT}/backend/*.cpp" "${ROOT}/backend/*.hpp"
  "${ROOT}/desktop/*.cpp" "${ROOT}/desktop/*.hpp"
  "${ROOT}/llm_core/*.cpp" "${ROOT}/llm_core/*.hpp")
foreach(f IN LISTS files)
  file(STRINGS "${ROOT}/${f}" lines REGEX "${pattern}")
  set(n 0)
  foreach(line IN LISTS lines)
    if(NOT line MATCHES "^[ \t]*(//|\\*)")
      math(EXPR n "${n} + 1")
    endif()
  endforeach()
  if(n EQUAL 0)
    continue()
  endif()
  math(EXPR counted "${counted} + ${n}")
  set(allowed 0)
  foreach(entry IN LISTS reviewed)
    string(REPLACE "|" ";" parts "${entry}")
    list(GET parts 0 name)
    if(name STREQUAL f)
      list(GET parts 1 allowed)
    endif()
  endforeach()
  if(n GREATER allowed)
    string(APPEND faults "  ${f}: ${n} (reviewed: ${allowed})\n")
    foreach(line IN LISTS lines)
      string(STRIP "${line}" shown)
      string(APPEND faults "      ${shown}\n")
    endforeach()
  endif()
endforeach()

if(faults)
  message(FATAL_ERROR
    "Raw opens, stats or walks of a path by its text outside platform/:\n${faults}"
    "Reach the path through platform/safe_files (open_dir, open_regular, open_beneath, walk_tree, "
    "stat_path, replace_at); a call that must stay goes into the reviewed list of "
    "cmake/CheckFileOpens.cmake with its reason.\n")
endif()
list(LENGTH files file_count)
message(STATUS "${file_count} files checked, ${counted} reviewed raw calls")
