# Script mode (cmake -DROOT=<source folder> -P CheckFloors.cmake): fails when a file of
# backend/src includes from a floor above its own, or when a folder of backend/src holds more
# than 30 files. The floors, from the top: routes/ (and the files at the top of backend/src,
# app_state.hpp among them), automation/ (what drives the agent's loop from outside a
# conversation), agent/, services/.
#   services/   may not include agent/, automation/, routes/ or app_state.hpp
#   agent/      may not include automation/ or routes/
#   automation/ may not include routes/

get_filename_component(ROOT "${ROOT}" ABSOLUTE)
set(src "${ROOT}/backend/src")
set(max_files 30)

# floor;pattern of the includes it may not have
set(rules
  "services|^(agent|automation|routes)/|^app_state\\.hpp$"
  "agent|^(automation|routes)/"
  "automation|^routes/")

set(faults "")
set(checked 0)
foreach(rule IN LISTS rules)
  string(FIND "${rule}" "|" cut)
  string(SUBSTRING "${rule}" 0 ${cut} floor)
  math(EXPR from "${cut} + 1")
  string(SUBSTRING "${rule}" ${from} -1 forbidden)
  file(GLOB_RECURSE files RELATIVE "${src}" "${src}/${floor}/*.cpp" "${src}/${floor}/*.hpp")
  foreach(f IN LISTS files)
    math(EXPR checked "${checked} + 1")
    file(STRINGS "${src}/${f}" includes REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
    foreach(line IN LISTS includes)
      string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"]+)\".*" "\\1" name "${line}")
      if(name MATCHES "${forbidden}")
        string(APPEND faults "  ${f} includes ${name}\n")
      endif()
    endforeach()
  endforeach()
endforeach()

# Folders past the size at which they are split by sub-area.
set(crowded "")
file(GLOB_RECURSE all_files RELATIVE "${src}" "${src}/*")
set(folders "")
foreach(f IN LISTS all_files)
  get_filename_component(dir "${f}" DIRECTORY)
  if(dir STREQUAL "")
    set(dir ".")
  endif()
  string(MAKE_C_IDENTIFIER "${dir}" key)
  if(NOT DEFINED count_${key})
    set(count_${key} 0)
    list(APPEND folders "${dir}")
  endif()
  math(EXPR count_${key} "${count_${key}} + 1")
endforeach()
foreach(dir IN LISTS folders)
  string(MAKE_C_IDENTIFIER "${dir}" key)
  if(count_${key} GREATER max_files)
    string(APPEND crowded "  backend/src/${dir}: ${count_${key}} files\n")
  endif()
endforeach()

if(faults OR crowded)
  set(text "")
  if(faults)
    string(APPEND text "Includes from a floor above the file's own:\n${faults}"
                       "Move the shared code down to the lower floor instead.\n")
  endif()
  if(crowded)
    string(APPEND text "Folders of more than ${max_files} files:\n${crowded}Split them by sub-area.\n")
  endif()
  message(FATAL_ERROR "${text}")
endif()
list(LENGTH folders folder_count)
message(STATUS "${checked} files and ${folder_count} folders checked")
