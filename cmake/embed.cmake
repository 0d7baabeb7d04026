# Embeds files into the program at build time: each becomes a byte array reachable by its
# name through a generated lookup function.
#
# tavlin_embed(TARGET target FUNCTION name FILES a b ...)
# defines `std::optional<std::string_view> <name>(std::string_view file)` in a generated source.
function(tavlin_embed)
  cmake_parse_arguments(EMB "" "TARGET;FUNCTION" "FILES" ${ARGN})
  set(out ${CMAKE_CURRENT_BINARY_DIR}/${EMB_FUNCTION}.cpp)
  set(abs_files)
  foreach(f ${EMB_FILES})
    get_filename_component(a ${f} ABSOLUTE)
    list(APPEND abs_files ${a})
  endforeach()
  # A list cannot cross the command line as one argument; "|" separates the paths instead.
  string(REPLACE ";" "|" joined "${abs_files}")
  add_custom_command(
    OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -DOUT=${out} -DFUNCTION=${EMB_FUNCTION} "-DFILES=${joined}"
            -P ${PROJECT_SOURCE_DIR}/cmake/embed_generate.cmake
    DEPENDS ${abs_files} ${PROJECT_SOURCE_DIR}/cmake/embed_generate.cmake
    COMMENT "Embedding ${EMB_FUNCTION}"
    VERBATIM)
  target_sources(${EMB_TARGET} PRIVATE ${out})
  # Every generated table names its arrays alike; each keeps a translation unit of its own.
  set_source_files_properties(${out} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
endfunction()
