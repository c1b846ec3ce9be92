# What `cmake --install` puts below the prefix. Everything finds what it needs
# relative to itself ($ORIGIN run paths, a relocatable CMake package and
# pkg-config file), so the installed tree works from any prefix.
include(CMakePackageConfigHelpers)

# A library with entry points for the kit's tests is installed in the form
# linked apart without them (<name>_installed).
set(tkx_libs "")
foreach(l quillog tolvane morvish ravik sendra)
  if(TARGET ${l}_installed)
    list(APPEND tkx_libs ${l}_installed)
  else()
    list(APPEND tkx_libs ${l})
  endif()
endforeach()
set_target_properties(${tkx_libs} PROPERTIES INSTALL_RPATH "$ORIGIN")
file(RELATIVE_PATH tkx_bin_to_lib ${CMAKE_INSTALL_FULL_BINDIR} ${CMAKE_INSTALL_FULL_LIBDIR})
set_target_properties(tkxsim PROPERTIES INSTALL_RPATH "$ORIGIN/${tkx_bin_to_lib}")
set(tkx_service_dir ${TKX_INSTALL_PROGRAMDATA}/Dervan.Server/Debug)
file(RELATIVE_PATH tkx_service_to_lib ${CMAKE_INSTALL_PREFIX}/${tkx_service_dir} ${CMAKE_INSTALL_FULL_LIBDIR})
set_target_properties(DervanServer PROPERTIES INSTALL_RPATH "$ORIGIN/${tkx_service_to_lib}")

install(TARGETS ${tkx_libs} EXPORT tkxTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(DIRECTORY include/tkx DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(EXPORT tkxTargets NAMESPACE tkx:: DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/tkx)
configure_package_config_file(cmake/tkxConfig.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/tkxConfig.cmake
  INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/tkx)
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/tkxConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/tkxConfig.cmake ${CMAKE_CURRENT_BINARY_DIR}/tkxConfigVersion.cmake
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/tkx)
# pkg-config: the prefix is found from the file's own place.
file(RELATIVE_PATH TKX_PC_TO_PREFIX ${CMAKE_INSTALL_FULL_LIBDIR}/pkgconfig ${CMAKE_INSTALL_PREFIX})
string(REGEX REPLACE "/$" "" TKX_PC_TO_PREFIX "${TKX_PC_TO_PREFIX}")
configure_file(cmake/tkx.pc.in ${CMAKE_CURRENT_BINARY_DIR}/tkx.pc @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/tkx.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

# The card host tool and the stand-in card service, at the path the service
# client forms below the installed kit's program-data folder.
install(TARGETS tkxsim RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(TARGETS DervanServer RUNTIME DESTINATION ${tkx_service_dir})
install(CODE "
  set(tkx_dir \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${tkx_service_dir}\")
  file(RENAME \"\${tkx_dir}/DervanServer\" \"\${tkx_dir}/DervanServer.exe\")
  message(STATUS \"Installing: \${tkx_dir}/DervanServer.exe\")")

# Example card sets, the copyable examples and the documents.
install(DIRECTORY sim/cards/ DESTINATION ${CMAKE_INSTALL_DATADIR}/tkx/cards FILES_MATCHING PATTERN "*.cards")
install(DIRECTORY examples/own_program examples/legacy_program DESTINATION ${CMAKE_INSTALL_DATADIR}/tkx/examples)
# The toolchain file of 32-bit programs, for the programs of a 32-bit kit.
install(FILES cmake/m32.cmake DESTINATION ${CMAKE_INSTALL_DATADIR}/tkx)
install(FILES README.md docs/ARCHITECTURE.md docs/VIRTUAL_CARDS.md DESTINATION ${CMAKE_INSTALL_DOCDIR})
