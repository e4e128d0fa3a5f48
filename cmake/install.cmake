# SPDX-License-Identifier: MIT
# How SnipKit installs: the three programs, their manual pages and the bash
# completion for snipr, and the Debian package that CPack builds from the same
# rules (`make package`, or `cpack -G DEB` in the build directory).

include(GNUInstallDirs)

install(TARGETS snipr datlens hexfloat
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

# Manual pages go out compressed, as man-db expects them on Debian. gzip -n
# leaves the name and time stamp out, so the same source gives the same bytes.
# With SNIPKIT_MAN_COMPRESS off they go out as they are, for a packager whose
# own tools compress them.
set(SNIPKIT_MAN_PAGES snipr datlens hexfloat)
set(SNIPKIT_MAN_GZ "")
foreach(page ${SNIPKIT_MAN_PAGES})
  set(src ${PROJECT_SOURCE_DIR}/man/${page}.1)
  if(NOT SNIPKIT_MAN_COMPRESS)
    list(APPEND SNIPKIT_MAN_GZ ${src})
    continue()
  endif()
  set(gz ${PROJECT_BINARY_DIR}/man/${page}.1.gz)
  add_custom_command(OUTPUT ${gz}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/man
    COMMAND sh -c "gzip -9 -n -c \"$1\" > \"$2\"" sh ${src} ${gz}
    DEPENDS ${src}
    COMMENT "Compressing man page ${page}.1"
    VERBATIM)
  list(APPEND SNIPKIT_MAN_GZ ${gz})
endforeach()
add_custom_target(manpages ALL DEPENDS ${SNIPKIT_MAN_GZ})
install(FILES ${SNIPKIT_MAN_GZ} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

# bash-completion loads completions on demand by command name, so the file is
# installed as plain "snipr".
install(FILES ${PROJECT_SOURCE_DIR}/completion/snipr.bash
  DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/bash-completion/completions
  RENAME snipr)

# ---- Licence and changelog -------------------------------------------------
# /usr/share/doc/snipkit holds the licence as a machine-readable Debian
# copyright file (its header, then LICENSE's text as the licence paragraph)
# and the package's changelog, both built here so neither can drift from
# LICENSE or from the version. The changelog and lintian's overrides belong
# to the Debian package alone: they are the component "debian", which a plain
# `cmake --install` leaves out and the package takes in (below).
set(SNIPKIT_DEB_RELEASE 1)
set(SNIPKIT_DEB_VERSION ${PROJECT_VERSION}-${SNIPKIT_DEB_RELEASE})
set(SNIPKIT_DOC_DIR ${CMAKE_INSTALL_DATAROOTDIR}/doc/snipkit)

file(READ ${PROJECT_SOURCE_DIR}/packaging/copyright.head SNIPKIT_COPYRIGHT)
# LICENSE after its heading and copyright line, indented by one space, each
# empty line written as " .", is the text of the licence paragraph.
file(READ ${PROJECT_SOURCE_DIR}/LICENSE SNIPKIT_LICENSE)
string(REGEX REPLACE "^[^\n]*\n+Copyright[^\n]*\n+" "" SNIPKIT_LICENSE "${SNIPKIT_LICENSE}")
string(STRIP "${SNIPKIT_LICENSE}" SNIPKIT_LICENSE)
string(REPLACE "\n\n" "\n.\n" SNIPKIT_LICENSE "${SNIPKIT_LICENSE}")
string(REPLACE "\n" "\n " SNIPKIT_LICENSE "${SNIPKIT_LICENSE}")
string(APPEND SNIPKIT_COPYRIGHT " ${SNIPKIT_LICENSE}\n")
file(GENERATE OUTPUT ${PROJECT_BINARY_DIR}/doc/copyright CONTENT "${SNIPKIT_COPYRIGHT}")
install(FILES ${PROJECT_BINARY_DIR}/doc/copyright DESTINATION ${SNIPKIT_DOC_DIR})

configure_file(${PROJECT_SOURCE_DIR}/packaging/changelog.Debian.in
  ${PROJECT_BINARY_DIR}/doc/changelog.Debian @ONLY)
add_custom_command(OUTPUT ${PROJECT_BINARY_DIR}/doc/changelog.Debian.gz
  COMMAND sh -c "gzip -9 -n -c \"$1\" > \"$2\"" sh
    ${PROJECT_BINARY_DIR}/doc/changelog.Debian ${PROJECT_BINARY_DIR}/doc/changelog.Debian.gz
  DEPENDS ${PROJECT_BINARY_DIR}/doc/changelog.Debian
  COMMENT "Compressing changelog.Debian"
  VERBATIM)
add_custom_target(changelog ALL DEPENDS ${PROJECT_BINARY_DIR}/doc/changelog.Debian.gz)
install(FILES ${PROJECT_BINARY_DIR}/doc/changelog.Debian.gz DESTINATION ${SNIPKIT_DOC_DIR}
  COMPONENT debian EXCLUDE_FROM_ALL)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/lintian-overrides
  DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides RENAME snipkit
  COMPONENT debian EXCLUDE_FROM_ALL)

# ---- Debian package --------------------------------------------------------
set(CPACK_GENERATOR DEB)
# One package of everything installed by default (the component Unspecified)
# and of the Debian-only files.
set(CPACK_INSTALL_CMAKE_PROJECTS
  "${PROJECT_BINARY_DIR};${PROJECT_NAME};Unspecified;/"
  "${PROJECT_BINARY_DIR};${PROJECT_NAME};debian;/")
set(CPACK_PACKAGE_NAME snipkit)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "SnipKit developers")
set(CPACK_PACKAGE_CONTACT "SnipKit developers <snipkit-dev@example.org>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
  "console tools for looking into binary files and editing them byte by byte")
set(CPACK_PACKAGE_DESCRIPTION
  "SnipKit is three small console tools for people who poke at file formats:
snipr grows a file, inserts filler, removes a range, copies a range out,
overwrites from another file or counts a byte value, one command per run;
datlens is a full-screen 80x25 viewer that shows the bytes at a position as
32-bit integers, floats, 16-bit integers, bytes and raw glyphs at once;
hexfloat shows the 32-bit float held by the last eight hex digits typed.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_PACKAGE_RELEASE ${SNIPKIT_DEB_RELEASE})
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "SnipKit developers <snipkit-dev@example.org>")
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The library dependencies (libc6, libstdc++6, ...) are read off the binaries
# by dpkg-shlibdeps, so they follow whatever the build linked.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The completion of snipr is loaded by bash-completion.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS bash-completion)
include(CPack)
