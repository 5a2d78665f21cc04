# Install rules and the Debian package.
#
#   cmake --install BUILD [--prefix DIR]
#     bin/quorvane                       the server
#     share/quorvane/config.toml         the example deployment: a working
#     share/quorvane/web/templates/...   directory as `make run` serves it
#     share/doc/quorvane/README.md
#     lib/systemd/system/quorvane.service
#     /etc/quorvane/config.toml          the service's configuration, with
#                                        -DQV_INSTALL_ETC=ON (an absolute path,
#                                        outside any prefix: `make package`
#                                        sets it)
#
#   cpack -G DEB (in BUILD; `make package` does both):
#     quorvane_<version>_<arch>.deb       stripped server, Depends from
#                                         dpkg-shlibdeps plus ca-certificates
#     quorvane-dbgsym_<version>_<arch>.ddeb   its debug symbols, found by
#                                         build id (/usr/lib/debug/.build-id)

option(QV_INSTALL_ETC "Install /etc/quorvane/config.toml (the package does)" OFF)

include(GNUInstallDirs)

install(TARGETS quorvane RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${PROJECT_SOURCE_DIR}/config.toml DESTINATION ${CMAKE_INSTALL_DATADIR}/quorvane)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/web/templates
        DESTINATION ${CMAKE_INSTALL_DATADIR}/quorvane/web
        FILES_MATCHING PATTERN "*.gohtml")
install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(FILES ${PROJECT_SOURCE_DIR}/packaging/quorvane.service
        DESTINATION lib/systemd/system)
if(QV_INSTALL_ETC)
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/config.toml DESTINATION /etc/quorvane)
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME quorvane)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "quorvane developers <quorvane@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "small web-site server for a Pokémon catalogue")
string(CONCAT CPACK_PACKAGE_DESCRIPTION
  "quorvane fetches the Pokémon catalogue of the Pokémon data API over HTTPS,\n"
  "renders it through HTML templates in Go's template language and serves it\n"
  "on port 8080. The package holds the server, an example site in\n"
  "/usr/share/quorvane and a hardened systemd unit (quorvane.service).")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION web)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The API is reached over HTTPS; libcurl only recommends the CA bundle.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "ca-certificates")
set(CPACK_DEBIAN_DEBUGINFO_PACKAGE ON)
if(QV_INSTALL_ETC)
  set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/packaging/conffiles)
endif()
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
