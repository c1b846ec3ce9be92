# Install layout of the card service: the installed kit's program-data folder
# holds it at the path that the service client forms.
set(TKX_INSTALL_PROGRAMDATA ${CMAKE_INSTALL_LIBEXECDIR}/tkx/programdata)
file(RELATIVE_PATH TKX_PROGRAMDATA_FROM_LIB ${CMAKE_INSTALL_FULL_LIBDIR}
  ${CMAKE_INSTALL_FULL_LIBEXECDIR}/tkx/programdata)
file(RELATIVE_PATH TKX_PROGRAMDATA_FROM_BIN ${CMAKE_INSTALL_FULL_BINDIR}
  ${CMAKE_INSTALL_FULL_LIBEXECDIR}/tkx/programdata)

# tkx_library(<name> SOVERSION <v> DEFINE <macro> SOURCES ... [LINK ...] [STATIC_LINK ...])
#
# Builds the code of one kit library once, as an object library <name>_obj, and
# from it both the shared library lib<name>.so (only the exported API visible)
# and a static library <name>_static that the unit tests link to reach internals.
# LINK names the shared libraries the shared build links; STATIC_LINK the
# targets that the static form needs (usually the other libraries' _static).
function(tkx_library name)
  cmake_parse_arguments(A "" "DEFINE" "SOURCES;LINK;STATIC_LINK;PRIVATE_LINK" ${ARGN})
  add_library(${name}_obj OBJECT ${A_SOURCES})
  target_include_directories(${name}_obj PUBLIC
    $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/include>
    PRIVATE ${CMAKE_CURRENT_SOURCE_DIR} ${PROJECT_SOURCE_DIR})
  target_compile_definitions(${name}_obj PRIVATE ${A_DEFINE})
  target_link_libraries(${name}_obj PUBLIC tkx_platform tkx_buildstamp ${A_PRIVATE_LINK})

  add_library(${name} SHARED $<TARGET_OBJECTS:${name}_obj>)
  set_target_properties(${name} PROPERTIES VERSION ${PROJECT_VERSION} SOVERSION 1)
  target_include_directories(${name} PUBLIC
    $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/include>
    $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
  target_link_libraries(${name} PRIVATE tkx_platform tkx_buildstamp ${A_PRIVATE_LINK} PUBLIC ${A_LINK})
  # Every symbol resolved at link time; sanitizer runtimes (clang's) are left to
  # the executable, so the check is off in sanitizer builds.
  if(NOT TKX_SANITIZE AND NOT TKX_TSAN)
    target_link_options(${name} PRIVATE -Wl,--no-undefined)
  endif()

  add_library(${name}_static STATIC $<TARGET_OBJECTS:${name}_obj>)
  target_include_directories(${name}_static PUBLIC
    ${PROJECT_SOURCE_DIR}/include ${CMAKE_CURRENT_SOURCE_DIR} ${PROJECT_SOURCE_DIR})
  target_compile_definitions(${name}_static PUBLIC ${A_DEFINE})
  target_link_libraries(${name}_static PUBLIC tkx_platform tkx_buildstamp ${A_PRIVATE_LINK} ${A_STATIC_LINK})
  # One log per process: static cores log into the shared logging library.
  if("quillog" IN_LIST A_LINK)
    target_link_libraries(${name}_static PUBLIC quillog)
  endif()
endfunction()
