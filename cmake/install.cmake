# Installation and packaging: the engine library with its public headers,
# a CMake package (find_package(dbmove) -> dbmove::engine) and a pkg-config
# file (dbmove-engine), the three programs, the man pages and the
# documents, in three components that `cpack -G DEB` (`make deb`) packs as
# three Debian packages:
#
#   COMPONENT     PACKAGE                 WHAT
#   programs      dbmove                  dbmove, dbtool, mksample, section 1, README
#   library       libdbmove-engine1       libdbmove-engine.so.1 (shared builds)
#   development   libdbmove-engine-dev    headers, libdbmove-engine.a, the .so link,
#                                         CMake and pkg-config files, section 3,
#                                         the guide and the examples
#
# Every path comes from GNUInstallDirs (configured for /usr, the library
# folder is the multiarch one, lib/x86_64-linux-gnu). The CMake package is
# relocatable; the pkg-config file holds the absolute prefix the tree is
# installed under, so that pkg-config leaves out -I and -L of system
# folders.
include(CMakePackageConfigHelpers)

set(DBMOVE_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/dbmove)
set(DBMOVE_PKGCONFIG_DIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

# Lays the documents out as the Debian packages want them: each package's
# folder of documents gets its copyright (machine-readable) and changelog,
# and LICENSE is not installed beside them. `make deb` sets it.
option(DBMOVE_DEBIAN "Install a copyright file and a changelog for each Debian package" OFF)

if(BUILD_SHARED_LIBS AND DBMOVE_PROGRAMS AND NOT DBMOVE_LTO_PROGRAMS)
  # Installed programs find the shared engine beside them in a private
  # prefix; in a system folder the loader finds it without help.
  list(FIND CMAKE_CXX_IMPLICIT_LINK_DIRECTORIES "${CMAKE_INSTALL_FULL_LIBDIR}" system_libdir)
  if(system_libdir EQUAL -1)
    set_target_properties(dbmove dbtool mksample PROPERTIES
      INSTALL_RPATH "$ORIGIN/../${CMAKE_INSTALL_LIBDIR}")
  endif()
endif()

set(engine_targets dbmove-engine)
if(TARGET dbmove-engine-static)
  list(APPEND engine_targets dbmove-engine-static)
endif()
install(TARGETS ${engine_targets} EXPORT dbmoveTargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT development
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT library NAMELINK_COMPONENT development
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT library
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
# A stripped install (cpack, cmake --install --strip) strips the static
# library of its debugging sections too, as Debian does.
if(CMAKE_STRIP)
  install(CODE "
    if(CMAKE_INSTALL_DO_STRIP)
      execute_process(COMMAND \"${CMAKE_STRIP}\" --strip-debug --remove-section=.comment
        --remove-section=.note --enable-deterministic-archives
        \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}/${CMAKE_STATIC_LIBRARY_PREFIX}dbmove-engine${CMAKE_STATIC_LIBRARY_SUFFIX}\")
    endif()" COMPONENT development)
endif()
install(DIRECTORY ${DBMOVE_PUBLIC_INCLUDE}/dbmove DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
  COMPONENT development)
if(DBMOVE_PROGRAMS)
  install(TARGETS dbmove dbtool mksample RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
    COMPONENT programs)
endif()

# ---- CMake package --------------------------------------------------------------
install(EXPORT dbmoveTargets NAMESPACE dbmove:: DESTINATION ${DBMOVE_CMAKE_DIR}
  COMPONENT development)
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/dbmoveConfig.cmake.in
  ${PROJECT_BINARY_DIR}/dbmoveConfig.cmake INSTALL_DESTINATION ${DBMOVE_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/dbmoveConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/dbmoveConfig.cmake ${PROJECT_BINARY_DIR}/dbmoveConfigVersion.cmake
  DESTINATION ${DBMOVE_CMAKE_DIR} COMPONENT development)

# ---- pkg-config ---------------------------------------------------------------------
# Written when it is installed, with the prefix of that install (cmake
# --install --prefix, the packages' /usr); DESTDIR is not part of it.
list(TRANSFORM DBMOVE_CXX_RUNTIME PREPEND -l OUTPUT_VARIABLE runtime_flags)
list(JOIN runtime_flags " " runtime_flags)
if(BUILD_SHARED_LIBS)
  set(DBMOVE_PC_LIBS "-L\${libdir} -ldbmove-engine\nLibs.private: ${runtime_flags}")
else()
  # A static engine needs the C++ runtime in every link, also from C.
  set(DBMOVE_PC_LIBS "-L\${libdir} -ldbmove-engine ${runtime_flags}")
endif()
configure_file(${PROJECT_SOURCE_DIR}/cmake/dbmove-engine.pc.in
  ${PROJECT_BINARY_DIR}/dbmove-engine.pc.in @ONLY)
install(CODE "
  file(READ \"${PROJECT_BINARY_DIR}/dbmove-engine.pc.in\" text)
  string(REPLACE \"%PREFIX%\" \"\${CMAKE_INSTALL_PREFIX}\" text \"\${text}\")
  file(WRITE \"${PROJECT_BINARY_DIR}/pkgconfig/dbmove-engine.pc\" \"\${text}\")"
  COMPONENT development)
install(FILES ${PROJECT_BINARY_DIR}/pkgconfig/dbmove-engine.pc DESTINATION ${DBMOVE_PKGCONFIG_DIR}
  COMPONENT development)

# ---- Man pages and documents --------------------------------------------------------
# The pages and links made by cmake/man.cmake: section 1 with the programs,
# section 3 with the headers.
foreach(section 1 3)
  if(section EQUAL 1)
    set(component programs)
  else()
    set(component development)
  endif()
  install(DIRECTORY ${DBMOVE_MAN_DIR}/man${section} DESTINATION ${CMAKE_INSTALL_MANDIR}
    COMPONENT ${component} FILES_MATCHING PATTERN "*.${section}${DBMOVE_MAN_SUFFIX}")
endforeach()

install(FILES README.md CHANGELOG.md DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT programs)
install(FILES docs/engine.md DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT development)
install(FILES examples/CMakeLists.txt examples/people.c examples/newsystem.cpp
  examples/Makefile DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples COMPONENT development)

set(DBMOVE_PACKAGE_PROGRAMS dbmove)
set(DBMOVE_PACKAGE_LIBRARY libdbmove-engine${PROJECT_VERSION_MAJOR})
set(DBMOVE_PACKAGE_DEVELOPMENT libdbmove-engine-dev)
set(DBMOVE_MAINTAINER "dbmove maintainers <maintainers@users.noreply.c-seed-4bc4d250.example>"
  CACHE STRING "The Maintainer of the Debian packages")

if(DBMOVE_DEBIAN)
  if(NOT DBMOVE_GZIP)
    message(FATAL_ERROR "DBMOVE_DEBIAN: gzip is needed for the packages' man pages and changelogs")
  endif()
  # The copyright in the machine-readable form, and a changelog in the
  # Debian form (the packages are native: version without a revision),
  # both as each package's documents folder wants them.
  file(READ ${PROJECT_SOURCE_DIR}/LICENSE license)
  string(REGEX MATCH "Copyright \\(c\\) ([^\n]*)" ignored "${license}")
  set(DBMOVE_COPYRIGHT_HOLDER "${CMAKE_MATCH_1}")
  string(REGEX REPLACE "^[^\n]*\n\n[^\n]*\n\n" "" license_text "${license}")
  string(REGEX REPLACE "\n\n" "\n.\n" license_text "${license_text}")
  string(REGEX REPLACE "\n$" "" license_text "${license_text}")
  string(REGEX REPLACE "\n" "\n " license_text "${license_text}")
  set(DBMOVE_LICENSE_TEXT " ${license_text}")
  string(TIMESTAMP DBMOVE_CHANGELOG_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
  configure_file(${PROJECT_SOURCE_DIR}/cmake/debian/copyright.in
    ${PROJECT_BINARY_DIR}/debian/copyright @ONLY)
  configure_file(${PROJECT_SOURCE_DIR}/cmake/debian/changelog.in
    ${PROJECT_BINARY_DIR}/debian/changelog @ONLY)
  execute_process(COMMAND ${DBMOVE_GZIP} -9nc ${PROJECT_BINARY_DIR}/debian/changelog
    OUTPUT_FILE ${PROJECT_BINARY_DIR}/debian/changelog.gz)
  foreach(component programs library development)
    string(TOUPPER ${component} upper)
    set(docdir ${CMAKE_INSTALL_DATAROOTDIR}/doc/${DBMOVE_PACKAGE_${upper}})
    install(FILES ${PROJECT_BINARY_DIR}/debian/copyright ${PROJECT_BINARY_DIR}/debian/changelog.gz
      DESTINATION ${docdir} COMPONENT ${component})
  endforeach()
  # Lintian's overrides, one line with its reason each.
  foreach(component programs library development)
    string(TOUPPER ${component} upper)
    set(overrides ${PROJECT_SOURCE_DIR}/cmake/debian/${DBMOVE_PACKAGE_${upper}}.lintian-overrides)
    if(EXISTS ${overrides})
      install(FILES ${overrides} DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides
        RENAME ${DBMOVE_PACKAGE_${upper}} COMPONENT ${component})
    endif()
  endforeach()
else()
  install(FILES LICENSE DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT programs)
endif()

# ---- Debian packages (make deb: cpack -G DEB) ----------------------------------------
set(CPACK_PACKAGE_NAME dbmove)
set(CPACK_PACKAGE_VENDOR "the dbmove developers")
set(CPACK_PACKAGE_CONTACT "${DBMOVE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${DBMOVE_MAINTAINER}")
set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_SOURCE_DIR}/cmake/debian/cpack-options.cmake)
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL programs development)
if(BUILD_SHARED_LIBS)
  list(APPEND CPACK_COMPONENTS_ALL library)
endif()
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")

set(CPACK_DEBIAN_PROGRAMS_PACKAGE_NAME ${DBMOVE_PACKAGE_PROGRAMS})
set(CPACK_DEBIAN_PROGRAMS_PACKAGE_SECTION database)
set(CPACK_DEBIAN_PROGRAMS_DESCRIPTION
"upgrades data files from format version 2 to 3
dbmove converts a system of version-2 data files (a header file, a data
file and its B-tree indexes) to version 3 without changing the old files.
.
The package also holds dbtool, which inspects, checks, audits, recovers,
dumps, loads and scripts such databases, and mksample, which writes
sample systems.")

set(CPACK_DEBIAN_LIBRARY_PACKAGE_NAME ${DBMOVE_PACKAGE_LIBRARY})
set(CPACK_DEBIAN_LIBRARY_PACKAGE_SECTION libs)
# The loader's cache is renewed by dpkg's ldconfig trigger; the scripts
# stand in for CPack's own, which would call ldconfig themselves.
set(CPACK_DEBIAN_LIBRARY_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/cmake/debian/triggers
  ${PROJECT_SOURCE_DIR}/cmake/debian/postinst ${PROJECT_SOURCE_DIR}/cmake/debian/postrm)
set(CPACK_DEBIAN_LIBRARY_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_LIBRARY_DESCRIPTION
"database engine of dbmove: record files and B-tree indexes
The engine beneath dbmove as a shared library: record files of fixed-length
records, a write-back cache, B-tree indexes with case-insensitive and
duplicate keys, and the bt* interface that keeps a data file and up to five
indexes in step.")

set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME ${DBMOVE_PACKAGE_DEVELOPMENT})
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
if(BUILD_SHARED_LIBS)
  set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_DEPENDS "${DBMOVE_PACKAGE_LIBRARY} (= ${PROJECT_VERSION})")
endif()
set(CPACK_DEBIAN_DEVELOPMENT_DESCRIPTION
"database engine of dbmove: development files
The headers <dbmove/db.h> (C11, C++17) and <dbmove/layout.h> (C++17),
the static library, the link to the shared one, a CMake package
(find_package(dbmove), target dbmove::engine), a pkg-config file
(dbmove-engine), the section-3 man pages, the programmer's guide and
two example programs.")
include(CPack)
