# Script mode (cmake -DROOT=<source folder> -P CheckAdvisoryLocks.cmake): fails when the code waits
# for an advisory lock in PostgreSQL. Such a wait holds a pool connection for as long as another
# holder works; keyed locks go through platform::pg::with_key_lock or Transaction::hold_key, which
# wait for the key without a connection. The only blocking advisory lock is the migration runner's
# start-up lock (backend/src/migrations.cpp), taken before the pool serves anything; the try-lock
# of a key belongs to platform/pg.cpp alone.

file(GLOB_RECURSE sources RELATIVE "${ROOT}"
  "${ROOT}/platform/*.cpp" "${ROOT}/platform/*.hpp" "${ROOT}/backend/src/*.cpp" "${ROOT}/backend/src/*.hpp"
  "${ROOT}/desktop/src/*.cpp" "${ROOT}/desktop/src/*.hpp" "${ROOT}/llm_core/*.cpp" "${ROOT}/llm_core/*.hpp"
  "${ROOT}/migrations/*.sql")

set(faults "")
foreach(f IN LISTS sources)
  file(STRINGS "${ROOT}/${f}" hits REGEX "pg_(try_)?advisory")
  if(NOT hits)
    continue()
  endif()
  foreach(line IN LISTS hits)
    if(f STREQUAL "backend/src/migrations.cpp" AND line MATCHES "pg_advisory_(lock|unlock)\\(")
      continue()
    endif()
    if(f STREQUAL "platform/pg.cpp" AND line MATCHES "pg_try_advisory_xact_lock(_shared)?\\(")
      continue()
    endif()
    string(STRIP "${line}" line)
    string(APPEND faults "  ${f}: ${line}\n")
  endforeach()
endforeach()

if(faults)
  message(FATAL_ERROR "Advisory locks waited for in PostgreSQL, holding a connection:\n${faults}"
                      "Use platform::pg::with_key_lock or Transaction::hold_key instead.")
endif()
list(LENGTH sources count)
message(STATUS "${count} files checked")
