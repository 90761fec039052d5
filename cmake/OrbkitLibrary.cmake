# SPDX-License-Identifier: MIT
# Helpers for the libraries: public headers in the build tree, and the properties of a
# library built with hidden symbols.

# The include directory of the public headers in the build tree: one symbolic link per
# public header, so that consumers see those and no private header.
set(ORBKIT_BUILD_INCLUDE_DIR ${PROJECT_BINARY_DIR}/include)

# orbkit_public_headers(<subdir> <header>...): links each header of the current source
# folder into ${ORBKIT_BUILD_INCLUDE_DIR}/<subdir>.
function(orbkit_public_headers subdir)
  file(MAKE_DIRECTORY ${ORBKIT_BUILD_INCLUDE_DIR}/${subdir})
  foreach(header IN LISTS ARGN)
    file(CREATE_LINK ${CMAKE_CURRENT_SOURCE_DIR}/${header}
      ${ORBKIT_BUILD_INCLUDE_DIR}/${subdir}/${header} SYMBOLIC)
  endforeach()
endfunction()

# orbkit_hidden_symbols(<target>...): compiles with hidden symbols; the headers' KEL_API,
# ORB_API and KELSIM_API marks say what is exported.
function(orbkit_hidden_symbols)
  set_target_properties(${ARGN} PROPERTIES C_VISIBILITY_PRESET hidden
    CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
endfunction()

# orbkit_shared_library(<target> <version script>): the SONAME, the version, the folder in
# the build tree (lib/, where the backend modules are looked for beside it) and the export
# list of a shared library. The version script also hides the C++ runtime's template
# instances, which carry default visibility of their own.
function(orbkit_shared_library target script)
  set_target_properties(${target} PROPERTIES VERSION ${PROJECT_VERSION}
    SOVERSION ${PROJECT_VERSION_MAJOR} LIBRARY_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/lib
    LINK_DEPENDS ${script} INSTALL_RPATH "${ORBFLASH_LIBRARY_INSTALL_RPATH}")
  target_link_options(${target} PRIVATE -Wl,--version-script=${script})
  # Sanitizer runtimes are linked into the programs only (clang): undefined symbols are then
  # expected in the libraries.
  if(NOT ORBFLASH_SANITIZE AND NOT ORBFLASH_BUILD_FUZZ)
    target_link_options(${target} PRIVATE -Wl,--no-undefined)
  endif()
endfunction()
