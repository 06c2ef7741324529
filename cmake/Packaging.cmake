# `make deb` (cpack -G DEB in the build folder): trovana_VERSION_amd64.deb with
# both programs, the launcher, the icons, the AppStream metadata and the
# manual pages. Its Depends come from the libraries the programs link
# (dpkg-shlibdeps), and libavformat, which they open at run time.

# The Debian changelog and copyright, compressed as policy asks.
configure_file(${CMAKE_CURRENT_LIST_DIR}/debian/changelog.in
               ${CMAKE_BINARY_DIR}/debian/changelog @ONLY)
set(TROVANA_CHANGELOG ${CMAKE_BINARY_DIR}/debian/changelog.gz)
add_custom_command(
  OUTPUT ${TROVANA_CHANGELOG}
  COMMAND gzip -9 -n -c ${CMAKE_BINARY_DIR}/debian/changelog > ${TROVANA_CHANGELOG}
  DEPENDS ${CMAKE_BINARY_DIR}/debian/changelog
  COMMENT "Compressing the Debian changelog")
add_custom_target(trovana_changelog ALL DEPENDS ${TROVANA_CHANGELOG})
install(FILES ${TROVANA_CHANGELOG} DESTINATION share/doc/trovana)
install(FILES ${CMAKE_CURRENT_LIST_DIR}/debian/copyright DESTINATION share/doc/trovana)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME trovana)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "Trovana developers")
set(CPACK_PACKAGE_CONTACT "Trovana developers <developers@trovana.org>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION graphics)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The library package of the major version the programs were built against
# (libavformat59 for 59.x); dpkg-shlibdeps adds the linked ones after it.
string(REGEX MATCH "^[0-9]+" TROVANA_AVFORMAT_MAJOR "${AVFORMAT_libavformat_VERSION}")
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libavformat${TROVANA_AVFORMAT_MAJOR}")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://trovana.org")
# CPack indents the long description and marks its empty line itself.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "verified photo import from memory cards into a photo library
Trovana brings photos and videos from a memory card, or any folder, into a
photo library. It sorts and renames them by templates built from the
capture date, camera and lens, keeps a RAW file, its JPEG and their
sidecars together, recognises photos the library already holds, and
verifies every copy (hashed, flushed and read back) before it takes its
name. In move mode an original is deleted only when every copy is right.

The package holds the desktop program, trovana, and trovana-cli for
scripted imports.")
include(CPack)
