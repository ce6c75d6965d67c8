# The Debian package of the plug-in and its helper (`cpack` in a tree
# configured with CH_INSTALL_LAYOUT=system and the prefix /usr;
# scripts/build-package.sh does it all). The module loads only into the OBS it
# was built for, so the package depends on exactly that obs-studio; the
# libraries the module, the helper and the helper's modules link are found by
# dpkg-shlibdeps.
if(NOT CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  message(FATAL_ERROR "the system layout is for the prefix /usr (CMAKE_INSTALL_PREFIX is ${CMAKE_INSTALL_PREFIX})")
endif()

execute_process(COMMAND dpkg-query -W -f=\${Version} obs-studio
                OUTPUT_VARIABLE CH_OBS_DEB_VERSION RESULT_VARIABLE _obs_query ERROR_QUIET)
if(NOT _obs_query EQUAL 0 OR CH_OBS_DEB_VERSION STREQUAL "")
  message(FATAL_ERROR "the package is built against the installed obs-studio, and dpkg knows none")
endif()
execute_process(COMMAND dpkg --print-architecture OUTPUT_VARIABLE CH_DEB_ARCH OUTPUT_STRIP_TRAILING_WHITESPACE)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME corvidhall-broadcast)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "Corvidhall")
set(CPACK_PACKAGE_CONTACT "Corvidhall Broadcast <broadcast@corvidhall.com>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "OBS Studio plug-in: the live stream follows a hosted party game")
set(CPACK_PACKAGE_DESCRIPTION
    "Music ducks while a player speaks, microphones mute and a curtain covers the cameras at night, \
everything goes back at daybreak, and a live overlay shows the players. The operator keeps HOLD/AUTO \
in a dock; the plug-in's helper pairs with the club's game service.")
set(CPACK_DEBIAN_PACKAGE_SECTION video)
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${CH_DEB_ARCH})
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# Built for one OBS: the module refuses any other.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "obs-studio (= ${CH_OBS_DEB_VERSION})")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The device token is kept by a Secret Service (GNOME Keyring, KeePassXC …).
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "gnome-keyring | keepassxc")
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/package)
include(CPack)
