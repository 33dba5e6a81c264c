# Script mode (cmake -DROOT=<source folder> -P CheckSyncWrites.cmake): fails when a file of
# backend/src/services/sync writes an entity row or a row history entry itself. Received changes,
# their resolutions and seed rows go through the row service's transaction forms, which write the
# history with old and new values, a delete's side records, the watch rules and the index queue;
# a copied write would leave them out.

get_filename_component(ROOT "${ROOT}" ABSOLUTE)
set(folder "${ROOT}/backend/src/services/sync")
set(writes
  "(INSERT[ \t]+INTO|UPDATE|DELETE[ \t]+FROM)[ \t]+(entity_row_change_history|custom_entity_rows)"
  "(query_builder|qb)::(insert_row|insert_row_tx|update_row|delete_row|build_insert_row|build_update_row)[ \t]*\\("
  "entity_row_service::bulk_create_rows[ \t]*\\(")

set(faults "")
file(GLOB_RECURSE files RELATIVE "${folder}" "${folder}/*.cpp" "${folder}/*.hpp")
foreach(f IN LISTS files)
  file(STRINGS "${folder}/${f}" lines)
  set(number 0)
  foreach(line IN LISTS lines)
    math(EXPR number "${number} + 1")
    foreach(pattern IN LISTS writes)
      if(line MATCHES "${pattern}")
        string(STRIP "${line}" shown)
        string(APPEND faults "  services/sync/${f}:${number}: ${shown}\n")
      endif()
    endforeach()
  endforeach()
endforeach()

if(faults)
  message(FATAL_ERROR "Row or history writes of their own in services/sync:\n${faults}"
                      "Write through the transaction forms of services/rows/entity_row_service instead.\n")
endif()
list(LENGTH files count)
message(STATUS "${count} files of services/sync checked")
