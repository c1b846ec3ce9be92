# Install layout of the card service: the installed kit's program-data folder
# holds it at the path that the service client forms.
set(TKX_INSTALL_PROGRAMDATA ${CMAKE_INSTALL_LIBEXECDIR}/tkx/programdata)
file(RELATIVE_PATH TKX_PROGRAMDATA_FROM_LIB ${CMAKE_INSTALL_FULL_LIBDIR}
  ${CMAKE_INSTALL_FULL_LIBEXECDIR}/tkx/programdata)
file(RELATIVE_PATH TKX_PROGRAMDATA_FROM_BIN ${CMAKE_INSTALL_FULL_BINDIR}
  ${CMAKE_INSTALL_FULL_LIBEXECDIR}/tkx/programdata)

# tkx_export_map(<out> <macro> <header>...): writes the linker version script
# that exports exactly the functions the headers declare with <macro> (an
# exported prototype starts a line with it) and hides everything else, the
# C++ library's template instances included.
function(tkx_export_map out macro)
  set(names "")
  foreach(header ${ARGN})
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${header})
    file(READ ${header} text)
    string(REGEX MATCHALL "\n${macro} [^(]*\\(" protos "${text}")
    foreach(proto IN LISTS protos)
      if(proto MATCHES "[;{}#]" OR NOT proto MATCHES "([A-Za-z_][A-Za-z0-9_]*)[ \t]*\\($")
        message(FATAL_ERROR "${header}: cannot read the function name of: ${proto}")
      endif()
      string(APPEND names "    ${CMAKE_MATCH_1};\n")
    endforeach()
  endforeach()
  if(names STREQUAL "")
    message(FATAL_ERROR "no ${macro} prototypes in ${ARGN}")
  endif()
  file(CONFIGURE OUTPUT ${out} CONTENT "{\n  global:\n${names}  local: *;\n};\n")
endfunction()

# tkx_shared(<target> <version script> <objects>...): one shared library of the
# kit from compiled objects, linked as tkx_library's LINK and PRIVATE_LINK say
# (a macro of tkx_library: it reads its link and A_PRIVATE_LINK).
macro(tkx_shared target map)
  add_library(${target} SHARED ${ARGN})
  set_target_properties(${target} PROPERTIES VERSION ${PROJECT_VERSION} SOVERSION 1)
  target_include_directories(${target} PUBLIC
    $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/include>
    $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
  target_link_libraries(${target} PRIVATE tkx_platform tkx_buildstamp ${A_PRIVATE_LINK} PUBLIC ${link})
  # Every symbol resolved at link time, only the API exported; sanitizer
  # runtimes (clang's) are left to the executable and their instrumentation
  # adds symbols of its own, so both are off in sanitizer builds (never
  # installed).
  if(NOT TKX_SANITIZE AND NOT TKX_TSAN)
    target_link_options(${target} PRIVATE -Wl,--no-undefined -Wl,--version-script=${map})
    set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${map})
  endif()
endmacro()

# tkx_library(<name> DEFINE <macro> SOURCES ... [LINK ...] [STATIC_LINK ...]
#             [TEST_SOURCES ... TEST_HEADER <header>])
#
# Builds the code of one kit library once, as an object library <name>_obj, and
# from it both the shared library lib<name>.so (exporting exactly the functions
# of its header include/tkx/<name>.h) and a static library <name>_static that
# the unit tests link to reach internals.
# LINK names the shared libraries the shared build links; STATIC_LINK the
# targets that the static form needs (usually the other libraries' _static).
# TEST_SOURCES add entry points for the kit's tests, declared in TEST_HEADER:
# the build tree's lib<name>.so (the one the tests and every program of the
# build load) exports them too, and the installed library is linked apart
# (target <name>_installed) without them.
function(tkx_library name)
  cmake_parse_arguments(A "" "DEFINE;TEST_HEADER" "SOURCES;LINK;STATIC_LINK;PRIVATE_LINK;TEST_SOURCES" ${ARGN})
  add_library(${name}_obj OBJECT ${A_SOURCES})
  set(objects $<TARGET_OBJECTS:${name}_obj>)
  set(parts ${name}_obj)
  if(A_TEST_SOURCES)
    add_library(${name}_testobj OBJECT ${A_TEST_SOURCES})
    list(APPEND objects $<TARGET_OBJECTS:${name}_testobj>)
    list(APPEND parts ${name}_testobj)
  endif()
  foreach(part ${parts})
    target_include_directories(${part} PUBLIC
      $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/include>
      PRIVATE ${CMAKE_CURRENT_SOURCE_DIR} ${PROJECT_SOURCE_DIR})
    target_compile_definitions(${part} PRIVATE ${A_DEFINE})
    target_link_libraries(${part} PUBLIC tkx_platform tkx_buildstamp ${A_PRIVATE_LINK})
  endforeach()

  # The installed package names a library linked apart for it by its package
  # name.
  set(link "")
  foreach(l ${A_LINK})
    if(TARGET ${l}_installed)
      list(APPEND link $<BUILD_INTERFACE:${l}> $<INSTALL_INTERFACE:tkx::${l}>)
    else()
      list(APPEND link ${l})
    endif()
  endforeach()
  string(TOUPPER "${name}_API" macro)
  set(header ${PROJECT_SOURCE_DIR}/include/tkx/${name}.h)
  tkx_export_map(${CMAKE_CURRENT_BINARY_DIR}/${name}.map ${macro} ${header} ${A_TEST_HEADER})
  tkx_shared(${name} ${CMAKE_CURRENT_BINARY_DIR}/${name}.map ${objects})
  if(A_TEST_SOURCES)
    tkx_export_map(${CMAKE_CURRENT_BINARY_DIR}/${name}_installed.map ${macro} ${header})
    tkx_shared(${name}_installed ${CMAKE_CURRENT_BINARY_DIR}/${name}_installed.map $<TARGET_OBJECTS:${name}_obj>)
    set_target_properties(${name}_installed PROPERTIES OUTPUT_NAME ${name} EXPORT_NAME ${name}
      LIBRARY_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/installed)
  endif()

  add_library(${name}_static STATIC ${objects})
  target_include_directories(${name}_static PUBLIC
    ${PROJECT_SOURCE_DIR}/include ${CMAKE_CURRENT_SOURCE_DIR} ${PROJECT_SOURCE_DIR})
  target_compile_definitions(${name}_static PUBLIC ${A_DEFINE})
  target_link_libraries(${name}_static PUBLIC tkx_platform tkx_buildstamp ${A_PRIVATE_LINK} ${A_STATIC_LINK})
  # One log per process: static cores log into the shared logging library.
  if("quillog" IN_LIST A_LINK)
    target_link_libraries(${name}_static PUBLIC quillog)
  endif()
endfunction()
