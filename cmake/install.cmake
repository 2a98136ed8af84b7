# Installation: the shared library with its SONAME links, the public header,
# a CMake package (valley::valley) and a pkg-config file, all with paths
# relative to the install prefix so that the tree can be moved.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(VALLEY_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/valley)
set(VALLEY_PC_DIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

install(TARGETS valley EXPORT valleyTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# The compiler's runtime DLLs valley.dll imports (libgcc's on 32-bit
# Windows), beside it, where the loader looks first.
if(VALLEY_RUNTIME_DLLS)
  install(FILES ${VALLEY_RUNTIME_DLLS} DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()
install(FILES ${PROJECT_SOURCE_DIR}/include/valley.h ${PROJECT_SOURCE_DIR}/include/valley_api.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
# The header-only C++ front end, on top of valley_api.h.
install(FILES ${PROJECT_SOURCE_DIR}/include/valley.hpp
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
# The licence travels with the library.
install(FILES ${PROJECT_SOURCE_DIR}/LICENSE ${PROJECT_SOURCE_DIR}/CHANGELOG.md
  DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(EXPORT valleyTargets NAMESPACE valley:: DESTINATION ${VALLEY_CMAKE_DIR})

configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/valleyConfig.cmake.in
  ${PROJECT_BINARY_DIR}/valleyConfig.cmake
  INSTALL_DESTINATION ${VALLEY_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/valleyConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/valleyConfig.cmake
  ${PROJECT_BINARY_DIR}/valleyConfigVersion.cmake
  DESTINATION ${VALLEY_CMAKE_DIR})

# The .pc file finds the prefix from its own location, so that the installed
# tree can be moved (and installed with `cmake --install --prefix`). A
# distribution's packages, whose prefix never moves, write the prefix itself
# instead: their pkg-config then recognises /usr/include and the system's
# library directory and leaves them out of --cflags and --libs.
option(VALLEY_PC_RELOCATABLE "valley.pc finds its prefix from its own location" ON)
if(VALLEY_PC_RELOCATABLE)
  file(RELATIVE_PATH VALLEY_PC_PREFIX_FROM_PCDIR
    /prefix/${VALLEY_PC_DIR} /prefix)
  string(REGEX REPLACE "/$" "" VALLEY_PC_PREFIX_FROM_PCDIR "${VALLEY_PC_PREFIX_FROM_PCDIR}")
  set(VALLEY_PC_PREFIX "\${pcfiledir}/${VALLEY_PC_PREFIX_FROM_PCDIR}")
else()
  set(VALLEY_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
endif()
configure_file(${PROJECT_SOURCE_DIR}/cmake/valley.pc.in ${PROJECT_BINARY_DIR}/valley.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/valley.pc DESTINATION ${VALLEY_PC_DIR})
