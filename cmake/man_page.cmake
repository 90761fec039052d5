# SPDX-License-Identifier: MIT
# orbflash_add_man_page(SOURCE): builds the man page NAME.SECTION from its scdoc source
# NAME.SECTION.scd (relative to the calling folder) and installs it, compressed as
# NAME.SECTION.gz, in the man directory of its section. Without scdoc the page is left out, with a warning.
find_program(SCDOC_EXECUTABLE scdoc)

function(orbflash_add_man_page source)
  if(NOT SCDOC_EXECUTABLE)
    message(WARNING "scdoc not found: man page ${source} not built")
    return()
  endif()
  get_filename_component(page ${source} NAME_WLE)
  string(REGEX REPLACE "^.*\\.([0-9])$" "\\1" section ${page})
  set(output ${CMAKE_CURRENT_BINARY_DIR}/${page}.gz)
  # In two steps, so that a page scdoc refuses fails the build; gzip -n: the same page gives
  # the same bytes (no name or time stamp inside).
  add_custom_command(OUTPUT ${output}
    COMMAND ${SCDOC_EXECUTABLE} < ${CMAKE_CURRENT_SOURCE_DIR}/${source} > ${page}
    COMMAND gzip -9nf ${page}
    DEPENDS ${source} COMMENT "Building man page ${page}")
  add_custom_target(man_${page} ALL DEPENDS ${output})
  install(FILES ${output} DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section})
endfunction()
