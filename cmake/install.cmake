include(CMakePackageConfigHelpers)
install(TARGETS quillog tolvane morvish ravik sendra EXPORT tkxTargets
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
configure_file(cmake/tkx.pc.in ${CMAKE_CURRENT_BINARY_DIR}/tkx.pc @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/tkx.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
