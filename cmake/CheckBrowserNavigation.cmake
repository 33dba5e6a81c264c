# Script mode (cmake -DROOT=<source folder> -P CheckBrowserNavigation.cmake): fails when a page
# is sent to a URL anywhere but BrowserSession's one navigation path: a "Page.navigate" command,
# or a "Target.createTarget" whose line does not open about:blank, in any other file. That path
# refuses what is not http or https; a second path would load chrome:, file: or data: pages.

set(home "backend/src/services/browser/browser_session.cpp")
file(GLOB_RECURSE sources RELATIVE "${ROOT}"
  "${ROOT}/platform/*.cpp" "${ROOT}/platform/*.hpp" "${ROOT}/backend/src/*.cpp" "${ROOT}/backend/src/*.hpp"
  "${ROOT}/desktop/src/*.cpp" "${ROOT}/desktop/src/*.hpp")

set(faults "")
foreach(f IN LISTS sources)
  if(f STREQUAL home)
    continue()
  endif()
  file(STRINGS "${ROOT}/${f}" navigations REGEX "\"Page\\.navigate\"")
  foreach(line IN LISTS navigations)
    string(STRIP "${line}" line)
    string(APPEND faults "  ${f}: ${line}\n")
  endforeach()
  file(STRINGS "${ROOT}/${f}" targets REGEX "\"Target\\.createTarget\"")
  foreach(line IN LISTS targets)
    if(NOT line MATCHES "\"about:blank\"")
      string(STRIP "${line}" line)
      string(APPEND faults "  ${f}: ${line}\n")
    endif()
  endforeach()
endforeach()

if(faults)
  message(FATAL_ERROR "Pages sent to a URL outside BrowserSession::start_navigation:\n${faults}"
                      "Navigate through BrowserSession (it loads only http and https pages).")
endif()
list(LENGTH sources count)
message(STATUS "${count} files checked")
