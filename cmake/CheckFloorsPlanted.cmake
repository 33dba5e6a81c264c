# Script mode (cmake -DROOT=<source folder> -DWORK=<scratch folder> -P CheckFloorsPlanted.cmake):
# runs CheckFloors.cmake over small trees with one planted include (or one crowded folder) each,
# and fails unless it refuses every upward include and passes every allowed one.

set(check "${ROOT}/cmake/CheckFloors.cmake")

# name;expected outcome (refused or passed);file under backend/src;its include line
set(cases
  "service_agent|refused|services/workflows/planted.cpp|#include \"agent/tool.hpp\""
  "service_routes|refused|services/planted.hpp|#include \"routes/registry.hpp\""
  "service_automation|refused|services/schedules/planted.cpp|#include \"automation/workflows/workflow_run_entry.hpp\""
  "service_app_state|refused|services/rows/planted.cpp|#include \"app_state.hpp\""
  "service_spaced|refused|services/rows/planted.cpp|  #  include \"agent/types.hpp\""
  "agent_routes|refused|agent/turns/planted.cpp|#include \"routes/chat/agent_chat.hpp\""
  "agent_automation|refused|agent/planted.hpp|#include \"automation/workflows/workflow_run_entry.hpp\""
  "automation_routes|refused|automation/workflows/planted.cpp|#include \"routes/workflows/automation_workflows.hpp\""
  "service_service|passed|services/workflows/planted.cpp|#include \"services/agent_config/user_agent_defaults_service.hpp\""
  "service_platform|passed|services/planted.cpp|#include \"platform/pg.hpp\""
  "service_system|passed|services/planted.cpp|#include <agent/tool.hpp>"
  "agent_services|passed|agent/loop/planted.cpp|#include \"services/workflows/workflow_run_setup.hpp\""
  "automation_agent|passed|automation/workflows/planted.cpp|#include \"agent/loop/workflow_turn.hpp\""
  "routes_automation|passed|routes/workflows/planted.cpp|#include \"automation/workflows/workflow_run_entry.hpp\""
  "top_automation|passed|planted.cpp|#include \"automation/schedules/schedule_runner.hpp\"")

function(run_check tree outcome name)
  execute_process(COMMAND ${CMAKE_COMMAND} -DROOT=${tree} -P ${check}
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(outcome STREQUAL "refused" AND rc EQUAL 0)
    message(SEND_ERROR "${name}: the check passed a tree it should refuse")
  elseif(outcome STREQUAL "passed" AND NOT rc EQUAL 0)
    message(SEND_ERROR "${name}: the check refused a tree it should pass:\n${err}")
  endif()
endfunction()

foreach(entry IN LISTS cases)
  string(REPLACE "|" ";" parts "${entry}")
  list(GET parts 0 name)
  list(GET parts 1 outcome)
  list(GET parts 2 path)
  list(GET parts 3 line)
  set(tree "${WORK}/${name}")
  file(REMOVE_RECURSE "${tree}")
  file(WRITE "${tree}/backend/src/${path}" "${line}\n\nint planted = 0;\n")
  run_check("${tree}" ${outcome} ${name})
endforeach()

# A folder of 30 files passes, one of 31 is refused.
foreach(n 30 31)
  set(tree "${WORK}/folder_of_${n}")
  file(REMOVE_RECURSE "${tree}")
  foreach(i RANGE 1 ${n})
    file(WRITE "${tree}/backend/src/services/rows/file_${i}.cpp" "int file_${i} = 0;\n")
  endforeach()
  if(n EQUAL 30)
    run_check("${tree}" passed folder_of_30)
  else()
    run_check("${tree}" refused folder_of_31)
  endif()
endforeach()
