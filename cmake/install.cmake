# What `cmake --install` puts in place, and the Debian package made of it:
#   bin/peekfs, bin/peekfs-helper and bin/peekfs-enter (both static and
#   stripped), the man pages peekfs(1) and peekfs-helper(8), bash completion
#   for peekfs, and the client library
#   (static libraries, headers under include/peekfs, and the CMake package
#   config for find_package(peekfs), whose targets are peekfs::client,
#   peekfs::protocol and peekfs::base).
# A project that adds peekfs with add_subdirectory installs none of it
# unless it sets PEEKFS_INSTALL.
option(PEEKFS_INSTALL "Install the programs, manuals and client library" ${PROJECT_IS_TOP_LEVEL})
if(NOT PEEKFS_INSTALL)
  return()
endif()

include(CMakePackageConfigHelpers)

# peekfs-enter goes beside the helper: peekfs looks for both beside itself.
install(TARGETS peekfs peekfs-helper peekfs-enter RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# The helper and peekfs-enter are copied onto machines and into containers:
# keep them small.
if(CMAKE_STRIP)
  foreach(program peekfs-helper peekfs-enter)
    install(CODE "
      set(program \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/${program}\")
      execute_process(COMMAND \"${CMAKE_STRIP}\" --strip-all \"\${program}\" COMMAND_ERROR_IS_FATAL ANY)")
  endforeach()
endif()

install(FILES man/peekfs.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES man/peekfs-helper.8 DESTINATION ${CMAKE_INSTALL_MANDIR}/man8)
install(FILES completion/peekfs.bash DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions
        RENAME peekfs)

# The client library: what client/lib's headers include comes along.
install(TARGETS peekfs_base peekfs_protocol peekfs_client EXPORT peekfsTargets
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(DIRECTORY src/base src/protocol DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/peekfs
        FILES_MATCHING PATTERN "*.h")
install(DIRECTORY client/lib DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/peekfs/client
        FILES_MATCHING PATTERN "*.h")
set(peekfs_cmake_dir ${CMAKE_INSTALL_LIBDIR}/cmake/peekfs)
install(EXPORT peekfsTargets NAMESPACE peekfs:: DESTINATION ${peekfs_cmake_dir})
configure_package_config_file(cmake/peekfsConfig.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/peekfsConfig.cmake INSTALL_DESTINATION ${peekfs_cmake_dir})
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/peekfsConfigVersion.cmake
  COMPATIBILITY SameMinorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/peekfsConfig.cmake
              ${CMAKE_CURRENT_BINARY_DIR}/peekfsConfigVersion.cmake
        DESTINATION ${peekfs_cmake_dir})

# cpack -G DEB
set(CPACK_PACKAGE_NAME peekfs)
set(CPACK_PACKAGE_VENDOR "peekfs")
set(CPACK_PACKAGE_CONTACT "peekfs developers <peekfs@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "read-only access to the files of a machine or container")
set(CPACK_PACKAGE_DESCRIPTION
  "peekfs-helper is a small, fully static server that answers requests to describe, list and read files on its standard input and output; peekfs is the command line that starts it locally, through docker exec, ssh or any other pipe.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
find_program(PEEKFS_DPKG_SHLIBDEPS dpkg-shlibdeps)
if(PEEKFS_DPKG_SHLIBDEPS)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
else()
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6 (>= 2.34), libstdc++6 (>= 12), libgcc-s1")
endif()
# Mounting as an ordinary user goes through fusermount3.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "fuse3")
include(CPack)
