# Script mode (cmake -DROOT=<source folder> -P CheckHeavyHeaders.cmake): fails when a header
# that pulls in a heavy library (Boost.JSON's conversions or whole library, Beast, Asio, the
# record codec platform/json_record.hpp) is included by another header. Such a header may be
# included by .cpp files only; otherwise its weight spreads to every file that includes the
# including header, and records' conversions get instantiated again in each of them.

set(heavy_include "^#include [<\"](boost/json\\.hpp|boost/json/src\\.hpp|boost/json/value_to\\.hpp|boost/json/value_from\\.hpp|boost/beast|boost/asio|platform/json_record\\.hpp)")
file(GLOB_RECURSE headers RELATIVE "${ROOT}"
  "${ROOT}/platform/*.hpp" "${ROOT}/backend/src/*.hpp" "${ROOT}/desktop/src/*.hpp")

# The headers that include one of the heavy libraries directly.
set(heavy "")
foreach(h IN LISTS headers)
  file(STRINGS "${ROOT}/${h}" hits REGEX "${heavy_include}")
  if(hits)
    list(APPEND heavy "${h}")
  endif()
endforeach()

set(faults "")
foreach(h IN LISTS headers)
  file(STRINGS "${ROOT}/${h}" includes REGEX "^#include \"")
  foreach(line IN LISTS includes)
    string(REGEX REPLACE "^#include \"([^\"]+)\".*" "\\1" name "${line}")
    foreach(w IN LISTS heavy)
      if(NOT w STREQUAL h AND (w STREQUAL name OR w MATCHES "/${name}$"))
        string(APPEND faults "  ${h} includes ${w}\n")
      endif()
    endforeach()
  endforeach()
endforeach()

if(faults)
  message(FATAL_ERROR "Headers that pull a heavy library into every file including them:\n${faults}"
                      "Include the heavy header in the .cpp that needs it instead.")
endif()
list(LENGTH headers count)
message(STATUS "${count} headers checked")
