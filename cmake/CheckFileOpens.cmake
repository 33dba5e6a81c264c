# Script mode (cmake -DROOT=<source folder> -P CheckFileOpens.cmake): fails when a source file
# outside platform/ opens, stats or walks a path by its text more often than the reviewed list
# below allows. Paths under a user's folder are reached through platform/safe_files (each
# folder from its parent's descriptor, no link followed); the few raw calls that stay are the
# program's own files or canonicalise what a request named, and each is listed with its reason.
# A line counts once; comment lines do not count.
#   std::ifstream / ofstream / fstream, fopen, ::open, ::openat, opendir, ::stat, ::lstat,
#   realpath, std::filesystem's directory iterators and its calls that look at a path
#   (canonical, weakly_canonical, exists, is_directory, is_regular_file, is_symlink, status,
#   symlink_status, file_size, last_write_time, read_symlink), boost::filesystem, access,
#   readlink

get_filename_component(ROOT "${ROOT}" ABSOLUTE)

# CMake's expressions hold few groups: a line holding any of the words is tried against each
# precise form.
set(words "fstream|fopen|open|stat|realpath|directory_iterator|filesystem|fs::|access|readlink")
set(forms
  "std::(i|o)?fstream|(^|[^A-Za-z0-9_])fopen\\(|(^|[^A-Za-z0-9_>])::open\\(|::openat\\("
  "(^|[^A-Za-z0-9_])opendir\\(|::stat\\(|::lstat\\(|(^|[^A-Za-z0-9_])realpath\\(|directory_iterator"
  # std::filesystem's calls that stat or resolve a path, through any alias of the namespace.
  "(fs|filesystem)::(canonical|weakly_canonical|exists|is_directory|is_regular_file|is_symlink)\\("
  "(fs|filesystem)::(status|symlink_status|file_size|last_write_time|read_symlink)\\("
  "boost::filesystem|(^|[^A-Za-z0-9_.>])(::)?(access|faccessat|readlink|readlinkat)\\(")

# file|lines allowed|why
set(reviewed
  "backend/src/agent/tools/commands/background_process.cpp|1|the log the program made for a background process in its own private folder, opened without a link and without waiting"
  "backend/src/agent/tools/commands/execute_command.cpp|1|a program named on PATH looked for before it runs sandboxed"
  "backend/src/agent/tools/commands/execute_command_tool.cpp|1|the working folder's device and inode kept with a queued approval, which approving compares by descriptor"
  "backend/src/agent/tools/file_edits/staging.cpp|1|the git program looked for on PATH"
  "backend/src/routes/ingest/smart_ingest.cpp|1|the source a request names, canonicalised once to be stored (later reads refuse a link)"
  "backend/src/routes/llm/llm_settings_config.cpp|2|the program's own settings file in its home"
  "backend/src/routes/review/filesystem_pending.cpp|1|the write roots a request names, canonicalised: roots are the user's settings, the one place links are resolved"
  "backend/src/services/browser/browser_session.cpp|3|the browser program the settings name, and the browser's own log and profile folders in the program's home"
  "backend/src/services/ingest/documents/smart_ingest_enrollment_service.cpp|5|the source folder an enrolment names, canonicalised once to be stored (later scans refuse a link)"
  "backend/src/services/llm/llm_key_service.cpp|5|the program's own key file in its home"
  "backend/src/services/sync/seed_service_file.cpp|1|the program's own seed file, made exclusively"
  "backend/src/services/sync/snapshot_service.cpp|7|the program's own snapshot folder: archives made exclusively, read without a link, the start-up sweep of their partial files, a free name looked for and a partial file's size"
  "backend/src/services/sync/sync_config.cpp|3|the program's own sync settings file"
  "desktop/src/env_file.cpp|2|the program's own environment file, looked for beside the program"
  "desktop/src/environment.cpp|1|the program's own environment file"
  "desktop/src/home.cpp|5|the program's own pid file and the kernel's /proc entries of a pid"
  "desktop/src/startup.cpp|4|the program's own executable (/proc/self/exe) and the web UI folder beside it")

set(faults "")
set(counted 0)
file(GLOB_RECURSE files RELATIVE "${ROOT}"
  "${ROOT}/backend/*.cpp" "${ROOT}/backend/*.hpp"
  "${ROOT}/desktop/*.cpp" "${ROOT}/desktop/*.hpp"
  "${ROOT}/llm_core/*.cpp" "${ROOT}/llm_core/*.hpp")
foreach(f IN LISTS files)
  file(STRINGS "${ROOT}/${f}" candidates REGEX "${words}")
  set(n 0)
  set(lines "")
  foreach(line IN LISTS candidates)
    if(line MATCHES "^[ \t]*(//|\\*)")
      continue()
    endif()
    foreach(form IN LISTS forms)
      if(line MATCHES "${form}")
        math(EXPR n "${n} + 1")
        list(APPEND lines "${line}")
        break()
      endif()
    endforeach()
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
