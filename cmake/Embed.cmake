# Build-time embedding of data files into the executable.

# zarvo_embed_migrations(<out.cpp> <dir>)
# Generates a translation unit holding every <version>_<description>.sql of <dir>
# with its text and SHA-384 checksum. Nothing is read from disk at run time.
function(zarvo_embed_migrations out_cpp dir)
  file(GLOB sql_files CONFIGURE_DEPENDS "${dir}/*.sql")
  list(SORT sql_files)
  add_custom_command(
    OUTPUT ${out_cpp}
    COMMAND ${CMAKE_COMMAND} -DOUT=${out_cpp} -DDIR=${dir}
            -P ${PROJECT_SOURCE_DIR}/cmake/EmbedMigrations.cmake
    DEPENDS ${sql_files} ${PROJECT_SOURCE_DIR}/cmake/EmbedMigrations.cmake
    COMMENT "Embedding migrations"
    VERBATIM)
endfunction()

# zarvo_embed_docs(<out.cpp> <dir>): the help pages under <dir>, see EmbedDocs.cmake.
include(${CMAKE_CURRENT_LIST_DIR}/EmbedDocs.cmake)
