# CPack pre-build script: the per-user archive gets install.sh at its top; the Debian package
# does not.
if(CPACK_GENERATOR STREQUAL "TGZ")
  file(COPY ${TALVORA_INSTALLER_SCRIPT} DESTINATION ${CPACK_TEMPORARY_INSTALL_DIRECTORY}
       FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                        WORLD_READ WORLD_EXECUTE)
endif()
