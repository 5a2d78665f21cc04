# Install rules and the Debian package.
#
#   cmake --install BUILD [--prefix DIR]
#     bin/quorvane                       the server
#     share/quorvane/config.toml         the example deployment: a working
#     share/quorvane/web/templates/...   directory as `make run` serves it
#     share/doc/quorvane/README.md, copyright, changelog.gz
#     share/man/man1/quorvane.1.gz       the manual page
#     lib/systemd/system/quorvane.service
#     /etc/quorvane/config.toml          the service's configuration, with
#                                        -DQV_INSTALL_ETC=ON (an absolute path,
#                                        outside any prefix: `make package`
#                                        sets it)
#
#   cpack -G DEB (in BUILD; `make package` does both):
#     quorvane_<version>_<arch>.deb       stripped server, Depends from
#                                         dpkg-shlibdeps plus ca-certificates;
#                                         maintainer scripts (packaging/postinst,
#                                         prerm, postrm) that enable and start the
#                                         unit, restart it on upgrade, stop it on
#                                         removal and clean its state on purge
#     quorvane-dbgsym_<version>_<arch>.ddeb   its debug symbols, found by
#                                         build id (/usr/lib/debug/.build-id)

option(QV_INSTALL_ETC "Install /etc/quorvane/config.toml (the package does)" OFF)

include(GNUInstallDirs)

install(TARGETS quorvane RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${PROJECT_SOURCE_DIR}/config.toml DESTINATION ${CMAKE_INSTALL_DATADIR}/quorvane)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/web/templates
        DESTINATION ${CMAKE_INSTALL_DATADIR}/quorvane/web
        FILES_MATCHING PATTERN "*.gohtml")
install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/packaging/copyright
        DESTINATION ${CMAKE_INSTALL_DOCDIR})

# The changelog and the manual page as Debian ships them: gzip -9, with no
# name or time stamp inside, so two builds give the same bytes.
set(QV_GZIPPED)
foreach(pair "changelog:changelog.gz" "quorvane.1:quorvane.1.gz")
  string(REPLACE ":" ";" pair "${pair}")
  list(GET pair 0 src)
  list(GET pair 1 out)
  add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/${out}
    COMMAND gzip -9nc ${PROJECT_SOURCE_DIR}/packaging/${src} > ${CMAKE_BINARY_DIR}/${out}
    DEPENDS ${PROJECT_SOURCE_DIR}/packaging/${src} VERBATIM)
  list(APPEND QV_GZIPPED ${CMAKE_BINARY_DIR}/${out})
endforeach()
add_custom_target(qv_package_docs ALL DEPENDS ${QV_GZIPPED})
install(FILES ${CMAKE_BINARY_DIR}/changelog.gz DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(FILES ${CMAKE_BINARY_DIR}/quorvane.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/quorvane.service
        DESTINATION lib/systemd/system)
if(QV_INSTALL_ETC)
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/config.toml DESTINATION /etc/quorvane)
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME quorvane)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "quorvane developers <quorvane@example.org>")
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
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
  ${PROJECT_SOURCE_DIR}/packaging/postinst ${PROJECT_SOURCE_DIR}/packaging/prerm ${PROJECT_SOURCE_DIR}/packaging/postrm)
if(QV_INSTALL_ETC)
  list(APPEND CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/packaging/conffiles)
endif()
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
