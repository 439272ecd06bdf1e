# Embeds text files (templates, built-in documents) as C++ string constants.
# Each generated header depends on what it embeds, so editing a file rebuilds.
#   tamsel_embed(<target> <symbol> <file>)
#     tamsel/embedded/<symbol>.hpp: `inline constexpr std::string_view <symbol>`
#   tamsel_embed_dir(<target> <symbol> <dir>)
#     tamsel/embedded/<symbol>.hpp: `inline constexpr base::EmbeddedFile <symbol>[]`, every file below
#     <dir> as {path relative to <dir>, text}, sorted by path. A file added to <dir> re-runs CMake.
set(TAMSEL_EMBED_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/embed_file.cmake)
set(TAMSEL_EMBED_DIR_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/embed_dir.cmake)

function(tamsel_embed target symbol file)
  set(out ${CMAKE_BINARY_DIR}/embedded/tamsel/embedded/${symbol}.hpp)
  add_custom_command(OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -DIN=${file} -DOUT=${out} -DSYMBOL=${symbol} -P ${TAMSEL_EMBED_SCRIPT}
    DEPENDS ${file} ${TAMSEL_EMBED_SCRIPT} VERBATIM)
  target_sources(${target} PRIVATE ${out})
  target_include_directories(${target} PUBLIC ${CMAKE_BINARY_DIR}/embedded)
endfunction()

function(tamsel_embed_dir target symbol dir)
  set(out ${CMAKE_BINARY_DIR}/embedded/tamsel/embedded/${symbol}.hpp)
  file(GLOB_RECURSE files CONFIGURE_DEPENDS LIST_DIRECTORIES false ${dir}/*)
  # A ";" in a name splits it in two in a CMake list: refuse it here, not in the build tool.
  foreach(f ${files})
    if(NOT EXISTS ${f})
      message(FATAL_ERROR "cannot embed a file under ${dir} whose name holds \";\"")
    endif()
  endforeach()
  add_custom_command(OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -DDIR=${dir} -DOUT=${out} -DSYMBOL=${symbol} -P ${TAMSEL_EMBED_DIR_SCRIPT}
    DEPENDS ${files} ${TAMSEL_EMBED_DIR_SCRIPT} VERBATIM)
  target_sources(${target} PRIVATE ${out})
  target_include_directories(${target} PUBLIC ${CMAKE_BINARY_DIR}/embedded)
  target_link_libraries(${target} PUBLIC tamsel-base)
endfunction()
