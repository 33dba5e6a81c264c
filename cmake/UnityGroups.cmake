# Compiles a target's files in groups (a unity build), so the headers and the templates
# they share are compiled once per group instead of once per file. Files of one folder
# join a group in name order until the group would pass `budget` bytes of source, so no
# group becomes a long step; a file of `budget` bytes or more compiles alone, and so do
# the files listed after ALONE (paths relative to `root`) and files outside `root`.
#   zarvo_unity_groups(<target> <root> <budget> SOURCES <files...> [ALONE <files...>])
# Files of one group share one translation unit: names local to a file (anonymous
# namespaces, `static`) must differ between the files of a folder.
function(zarvo_unity_groups target root budget)
  cmake_parse_arguments(arg "" "" "SOURCES;ALONE" ${ARGN})
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_MODE GROUP)
  set(sources ${arg_SOURCES})
  list(SORT sources)
  foreach(source IN LISTS sources)
    file(RELATIVE_PATH file ${root} ${source})
    if(file MATCHES "^\\.\\./" OR file IN_LIST arg_ALONE OR NOT file MATCHES "\\.cpp$")
      continue()
    endif()
    file(SIZE ${source} size)
    if(size GREATER_EQUAL budget)
      continue()
    endif()
    get_filename_component(folder ${file} DIRECTORY)
    string(MAKE_C_IDENTIFIER "${target}_${folder}" key)
    if(NOT DEFINED bytes_${key})
      set(bytes_${key} 0)
      set(group_${key} 0)
    endif()
    math(EXPR total "${bytes_${key}} + ${size}")
    if(total GREATER budget)
      math(EXPR group_${key} "${group_${key}} + 1")
      set(total ${size})
    endif()
    set(bytes_${key} ${total})
    set_source_files_properties(${source} TARGET_DIRECTORY ${target}
      PROPERTIES UNITY_GROUP ${key}_${group_${key}})
  endforeach()
endfunction()
