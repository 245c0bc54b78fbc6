# Installs both libraries with their public headers, a CMake package config
# and pkg-config files.
include(CMakePackageConfigHelpers)

# Each installed library finds the other in its own folder: a program that
# links libquillora alone (its run path covering libquillora's folder, not
# libquillora's needs) still loads libquorvet.
set_target_properties(quorvet quillora PROPERTIES INSTALL_RPATH "$ORIGIN")

install(TARGETS quorvet quillora EXPORT quorvetTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(DIRECTORY ${PROJECT_SOURCE_DIR}/md_message/include/MD
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
  PATTERN "private" EXCLUDE)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/message-wrappers/quorvet/include/
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
# The framework's headers are public but for each area's internal/ folder
# (vorn/include/vorn/<area>/internal/): those are shared between the area's
# own sources (and its tests) and stay in the tree.
install(DIRECTORY ${PROJECT_SOURCE_DIR}/vorn/include/vorn
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
  PATTERN "internal" EXCLUDE)
# The consumer's public headers and its C header go to include/quillora/;
# its private ones stay in the tree. Callers include the C++ headers by bare
# name ("ZQConsumer.h", include/quillora/ is among the package's include
# folders) and the C header as "quillora/quillora.h".
install(DIRECTORY ${PROJECT_SOURCE_DIR}/toolkit/cpp/include/
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/quillora
  FILES_MATCHING PATTERN "*.h"
  PATTERN "private" EXCLUDE)
install(FILES ${PROJECT_SOURCE_DIR}/toolkit/cpp_toolkit_c_wrapper/include/quillora/quillora.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/quillora)
# The framework's one-time-password login client lives beside the consumer
# that drives it; callers include it by bare name ("OtpAuthenticator.h"), as
# the consumer's headers. Its internal/ folder stays in the tree.
install(FILES ${PROJECT_SOURCE_DIR}/otp_authenticator/include/OtpAuthenticator.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/quillora)
install(EXPORT quorvetTargets NAMESPACE quorvet::
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/quorvet)

# The package finds only what the exported targets' interfaces name: the
# public headers include Boost's mutexes (MD_FieldMap.h, MD_TypeMap.h; header
# only, so no component and no C++ toolset check), zlib (vorn_Zlib.h) and
# OpenSSL's block ciphers (crypto/vorn_AES.h and its neighbours). Everything
# else the libraries use stays behind them: a C-only project configures too.
target_link_libraries(md_message_headers INTERFACE Boost::headers)
target_link_libraries(vorn_headers INTERFACE ZLIB::ZLIB OpenSSL::Crypto)
file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/quorvetConfig.cmake.in
"@PACKAGE_INIT@
include(CMakeFindDependencyMacro)
find_dependency(Boost 1.74)
find_dependency(ZLIB)
find_dependency(OpenSSL)
include(\"\${CMAKE_CURRENT_LIST_DIR}/quorvetTargets.cmake\")
")
configure_package_config_file(${CMAKE_CURRENT_BINARY_DIR}/quorvetConfig.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/quorvetConfig.cmake
  INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/quorvet)
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/quorvetConfigVersion.cmake
  COMPATIBILITY SameMinorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/quorvetConfig.cmake
  ${CMAKE_CURRENT_BINARY_DIR}/quorvetConfigVersion.cmake
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/quorvet)

# pkg-config files locate the prefix from their own folder, so an installed
# tree can be moved. The toolkit exports no message symbols of its own: its
# users reach the message library's C++ interface through libquorvet.
file(RELATIVE_PATH qv_pc_to_prefix
  "/qv/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/qv")
string(REGEX REPLACE "/$" "" qv_pc_to_prefix "${qv_pc_to_prefix}")
set(qv_pc_requires_quorvet "")
# zlib's and OpenSSL's include folders, for the public headers.
set(qv_pc_requires_quillora "Requires: quorvet\nRequires.private: zlib libcrypto\n")
set(qv_pc_cflags_quorvet "-I\${includedir}")
set(qv_pc_cflags_quillora "-I\${includedir} -I\${includedir}/quillora")
foreach(lib quorvet quillora)
  file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/${lib}.pc
"prefix=\${pcfiledir}/${qv_pc_to_prefix}
libdir=\${prefix}/${CMAKE_INSTALL_LIBDIR}
includedir=\${prefix}/${CMAKE_INSTALL_INCLUDEDIR}

Name: ${lib}
Description: market-data toolkit library ${lib}
Version: ${PROJECT_VERSION}
${qv_pc_requires_${lib}}Libs: -L\${libdir} -l${lib}
Cflags: ${qv_pc_cflags_${lib}}
")
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/${lib}.pc
    DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
endforeach()
