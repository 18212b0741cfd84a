# The Debian package (cpack -G DEB in a build folder): the programs, the unit, the PAM service,
# the system user and the message catalogues, installed under the build's prefix so the paths
# compiled into the programs hold. A distribution build configures CMAKE_INSTALL_PREFIX=/usr.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME velkora)
set(CPACK_PACKAGE_VENDOR "Velkora")
set(CPACK_PACKAGE_CONTACT "Velkora developers <velkora@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "logon daemon with a terminal desktop and its security service")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "Velkora asks for a user name and password in a system-modal logon dialog on a\n\
 terminal desktop, opens the person's session in a command window, and offers\n\
 log-off and shutdown. It can run as a machine's console login on tty1.")
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_STRIP_FILES ON)
# Libraries from the programs themselves; the tools the session command and the login use beside,
# and ALSA's library, which velkora loads only when a tone plays, so the library scan misses it.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "passwd, libpam-modules, libpam-runtime, libasound2")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "systemd")
configure_file(${CMAKE_CURRENT_LIST_DIR}/debian/postinst ${CMAKE_BINARY_DIR}/debian/postinst
               @ONLY FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ
               GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
file(WRITE ${CMAKE_BINARY_DIR}/debian/conffiles "/etc/pam.d/velkora\n")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${CMAKE_BINARY_DIR}/debian/postinst ${CMAKE_BINARY_DIR}/debian/conffiles)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
