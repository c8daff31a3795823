# The two installable artefacts, made by CPack from a release build (`cpack` in its build folder):
#   talvora_<version>_amd64.deb                 system installation under /usr; dependencies
#                                               computed by dpkg-shlibdeps
#   talvora-<version>-linux-x86_64.tar.gz       relocatable per-user archive with install.sh; the
#                                               updater downloads these
# Both carry the same tree: bin/talvora, lib/talvora/binaries/libTalvora.so, share/...
set(CPACK_PACKAGE_NAME talvora)
set(CPACK_PACKAGE_VENDOR "Talvora")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "AI-powered interview assistant")
string(JOIN "\n" CPACK_PACKAGE_DESCRIPTION
  "Talvora sits on the screen during an online job interview as a small,"
  "see-through window, listens to both sides of the conversation, recognises"
  "the interviewer's questions and shows suggested answers written for the"
  "user's résumé and the job.")
set(CPACK_PACKAGE_FILE_NAME "talvora-${PROJECT_VERSION}-linux-x86_64")
set(CPACK_GENERATOR "DEB;TGZ")
set(CPACK_STRIP_FILES ON)
set(CPACK_SOURCE_GENERATOR "")

set(TALVORA_PACKAGE_MAINTAINER "Talvora developers <packages@talvora.dev>"
    CACHE STRING "Maintainer named in the Debian package")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${TALVORA_PACKAGE_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE ${TALVORA_WEB_ORIGIN})
# The library is loaded at run time from the package's private folder, never linked against.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${CMAKE_INSTALL_PREFIX}/lib/talvora/binaries)

# The archive also carries the per-user installer at its top.
set(CPACK_PRE_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/PackageInstaller.cmake)
set(TALVORA_INSTALLER_SCRIPT ${PROJECT_SOURCE_DIR}/packaging/install.sh)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_BINARY_DIR}/CPackProjectConfig.cmake)
file(WRITE ${CPACK_PROJECT_CONFIG_FILE}
     "set(TALVORA_INSTALLER_SCRIPT \"${TALVORA_INSTALLER_SCRIPT}\")\n")
include(CPack)
