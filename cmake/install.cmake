# Installation and packaging: the engine library with its public headers,
# a CMake package (find_package(dbmove) -> dbmove::engine) and a pkg-config
# file (dbmove-engine), the three programs, the man pages and the documents;
# `cpack -G DEB` packs the same tree as a Debian package. Every path comes
# from GNUInstallDirs, and both package files are relocatable: they find
# the library and headers relative to where they were installed.
include(CMakePackageConfigHelpers)

set(DBMOVE_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/dbmove)
set(DBMOVE_PKGCONFIG_DIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

if(BUILD_SHARED_LIBS AND DBMOVE_PROGRAMS)
  # Installed programs find the shared engine beside them, in any prefix.
  set_target_properties(dbmove dbtool mksample PROPERTIES
    INSTALL_RPATH "$ORIGIN/../${CMAKE_INSTALL_LIBDIR}")
endif()

install(TARGETS dbmove-engine EXPORT dbmoveTargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(DIRECTORY ${DBMOVE_PUBLIC_INCLUDE}/dbmove DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
if(DBMOVE_PROGRAMS)
  install(TARGETS dbmove dbtool mksample RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()

# ---- CMake package --------------------------------------------------------------
install(EXPORT dbmoveTargets NAMESPACE dbmove:: DESTINATION ${DBMOVE_CMAKE_DIR})
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/dbmoveConfig.cmake.in
  ${PROJECT_BINARY_DIR}/dbmoveConfig.cmake INSTALL_DESTINATION ${DBMOVE_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/dbmoveConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/dbmoveConfig.cmake ${PROJECT_BINARY_DIR}/dbmoveConfigVersion.cmake
  DESTINATION ${DBMOVE_CMAKE_DIR})

# ---- pkg-config ---------------------------------------------------------------------
# The prefix is found from the .pc file's own folder, so the file stays
# right whatever prefix the tree is installed under (cmake --install
# --prefix, the Debian package).
file(RELATIVE_PATH DBMOVE_PC_TO_PREFIX
  /prefix/${DBMOVE_PKGCONFIG_DIR} /prefix)
string(REGEX REPLACE "/$" "" DBMOVE_PC_TO_PREFIX "${DBMOVE_PC_TO_PREFIX}")
if(BUILD_SHARED_LIBS)
  set(DBMOVE_PC_LIBS "-L\${libdir} -ldbmove-engine\nLibs.private: -lstdc++")
else()
  # A static engine needs the C++ runtime and the threads library in every
  # link, also from C.
  set(DBMOVE_PC_LIBS "-L\${libdir} -ldbmove-engine -lstdc++")
endif()
configure_file(${PROJECT_SOURCE_DIR}/cmake/dbmove-engine.pc.in
  ${PROJECT_BINARY_DIR}/dbmove-engine.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/dbmove-engine.pc DESTINATION ${DBMOVE_PKGCONFIG_DIR})

# ---- Man pages and documents --------------------------------------------------------
install(FILES man/dbmove.1 man/dbtool.1 man/mksample.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES man/dbmove-engine.3 DESTINATION ${CMAKE_INSTALL_MANDIR}/man3)
# `man btOpen` and its fellows lead to the interface page.
set(DBMOVE_BT_OPERATIONS btCreate btOpen btClose btSync btCount btAdd btUpdate
  btDelete btFirst btNext btPrev btLast btStatus btFind btSeek btCurrent btGoto
  btSetInx btFindInx btKeyBuf btAddInx btDelInx btDecodeKeyDir btSlotOf btOpenRefusal)
foreach(op ${DBMOVE_BT_OPERATIONS})
  file(WRITE ${PROJECT_BINARY_DIR}/man3/${op}.3 ".so man3/dbmove-engine.3\n")
  install(FILES ${PROJECT_BINARY_DIR}/man3/${op}.3 DESTINATION ${CMAKE_INSTALL_MANDIR}/man3)
endforeach()
install(FILES README.md LICENSE CHANGELOG.md docs/engine.md DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(FILES examples/CMakeLists.txt examples/people.c examples/newsystem.cpp
  examples/Makefile DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)

# ---- Debian package (cpack -G DEB) ---------------------------------------------------
set(CPACK_PACKAGE_NAME dbmove)
set(CPACK_PACKAGE_VENDOR "dbmove developers")
set(CPACK_PACKAGE_CONTACT "dbmove developers <dbmove@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_PACKAGE_DESCRIPTION
  "dbmove converts a system of version-2 data files (a header file, a data file
and its B-tree indexes) to version 3 without changing the old files. The
package also holds dbtool, which inspects, checks, dumps and scripts such
databases, mksample, which writes sample systems, and the engine beneath
them as a C and C++ library (libdbmove-engine) with its headers, a CMake
package, a pkg-config file and man pages.")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION database)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_STRIP_FILES OFF)
include(CPack)
