# Build-time embedding of the help pages the agent searches.
#
# As a function: zarvo_embed_docs(<out.cpp> <dir>) adds the command that generates a
# translation unit holding every file under <dir> as {"<relative path>", bytes}, the table
# behind zarvo_backend::agent::tools::docs::embedded_docs(). Bytes are stored raw; nothing is
# read from disk at run time.
#
# As a script (cmake -DOUT=<out.cpp> -DDIR=<dir> -P EmbedDocs.cmake): writes that file.

if(CMAKE_SCRIPT_MODE_FILE)
  file(GLOB_RECURSE doc_files RELATIVE "${DIR}" "${DIR}/*")
  list(SORT doc_files)
  set(data "")
  set(table "")
  set(index 0)
  foreach(rel IN LISTS doc_files)
    if(rel MATCHES "[\"\\\\]")
      message(FATAL_ERROR "Help page names may not contain quotes or backslashes: ${rel}")
    endif()
    file(READ "${DIR}/${rel}" hex HEX)
    string(LENGTH "${hex}" hex_length)
    math(EXPR size "${hex_length} / 2")
    # Every byte as \xNN, in lines of 32 bytes.
    string(REGEX REPLACE "([0-9a-f][0-9a-f])" "\\\\x\\1" escaped "${hex}")
    string(REPEAT "." 128 line)  # 32 escaped bytes
    string(REGEX REPLACE "(${line})" "\\1\"\n    \"" escaped "${escaped}")
    string(APPEND data "// /${rel}\nconstexpr char kData${index}[] =\n    \"${escaped}\";\n")
    string(APPEND table "    {\"${rel}\", std::string_view(kData${index}, ${size})},\n")
    math(EXPR index "${index} + 1")
  endforeach()
  if(index EQUAL 0)
    message(FATAL_ERROR "The help folder ${DIR} holds no files")
  endif()
  file(WRITE "${OUT}.tmp"
"// Generated from the help folder at build time. Do not edit.
#include \"agent/tools/docs/embedded_docs.hpp\"

namespace zarvo_backend::agent::tools::docs {

namespace {

${data}
constexpr EmbeddedDoc kFiles[] = {
${table}};

}  // namespace

std::span<const EmbeddedDoc> embedded_docs() { return kFiles; }

}  // namespace zarvo_backend::agent::tools::docs
")
  file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
  file(REMOVE "${OUT}.tmp")
  return()
endif()

set(ZARVO_EMBED_DOCS_SCRIPT ${CMAKE_CURRENT_LIST_FILE})

function(zarvo_embed_docs out_cpp dir)
  file(GLOB_RECURSE files CONFIGURE_DEPENDS "${dir}/*")
  add_custom_command(
    OUTPUT ${out_cpp}
    COMMAND ${CMAKE_COMMAND} -DOUT=${out_cpp} -DDIR=${dir} -P ${ZARVO_EMBED_DOCS_SCRIPT}
    DEPENDS ${files} ${ZARVO_EMBED_DOCS_SCRIPT}
    COMMENT "Embedding the help pages"
    VERBATIM)
endfunction()
