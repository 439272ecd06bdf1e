# Embeds text files (templates, built-in documents) as C++ string constants.
# Each generated header depends on its source file, so editing it rebuilds.
#   tamsel_embed(<target> <symbol> <file>)
set(TAMSEL_EMBED_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/embed_file.cmake)
function(tamsel_embed target symbol file)
  set(out ${CMAKE_BINARY_DIR}/embedded/tamsel/embedded/${symbol}.hpp)
  add_custom_command(OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -DIN=${file} -DOUT=${out} -DSYMBOL=${symbol} -P ${TAMSEL_EMBED_SCRIPT}
    DEPENDS ${file} ${TAMSEL_EMBED_SCRIPT} VERBATIM)
  target_sources(${target} PRIVATE ${out})
  target_include_directories(${target} PUBLIC ${CMAKE_BINARY_DIR}/embedded)
endfunction()
