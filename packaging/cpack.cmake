# The Debian package: `cpack -G DEB` in a build tree (scripts/package.sh does
# the whole build). Its runtime dependencies are read from the programs'
# linked libraries by dpkg-shlibdeps, so they name exactly the library
# packages of the distribution it is built on.

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tarnu)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "Tarnu Software Ltd")
set(CPACK_PACKAGE_CONTACT "Tarnu Software Ltd <support@tarnu.app>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "local, file-based password manager")
# The extended description; CPack indents it and marks the empty line as
# Debian's paragraph break.
set(CPACK_PACKAGE_DESCRIPTION "Tarnu keeps every login in one encrypted vault file that only the master
password or a BIP-39 recovery phrase opens. There is no server: every file
it writes is local.

This package holds the command-line program tarnu_cli, with its manual page
and bash and zsh completion, and the desktop program tarnu_gui with its menu
entry.")
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://tarnu.app")
# tarnu_0.1.0_amd64.deb
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# The package installs under /usr whatever prefix the tree was configured
# for. It is staged through DESTDIR, so the install scripts see /usr itself as
# the prefix and what they choose by prefix (the zsh completion folder) is
# chosen as for an install into /usr.
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_INSTALL_PREFIX /usr)
set(CPACK_SET_DESTDIR ON)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

find_program(TARNU_DPKG_SHLIBDEPS dpkg-shlibdeps)
if(TARNU_DPKG_SHLIBDEPS)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
else()
  # Without dpkg-shlibdeps (dpkg-dev), the libraries of Debian 12 by name.
  set(tarnu_deps "libc6, libstdc++6, libgcc-s1, libssl3, libargon2-1, libicu72, libpugixml1v5, libsimdjson14")
  if(TARGET tarnu_gui)
    string(APPEND tarnu_deps ", libqt6core6, libqt6gui6, libqt6widgets6")
  endif()
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "${tarnu_deps}")
  message(STATUS "dpkg-shlibdeps not found: the package names Debian 12's libraries by hand")
endif()
# Emoji in the programs' messages; bash completion is read by bash-completion.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "fonts-noto-color-emoji")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "bash-completion")

include(CPack)
