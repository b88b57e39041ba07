# Installation layout and the .deb (cpack -G DEB in the build folder):
#   /usr/bin/tuq-vpn with its manual page, the desktop entry with the zedada scheme handler, the
#   icons, the polkit action of the TUN helper, the changelog and copyright, and the empty cores
#   folder /usr/lib/tuq-vpn/cores, where the user (or another package) puts xray and sing-box.
include(GNUInstallDirs)
set(TUQ_PACKAGING_DIR ${CMAKE_SOURCE_DIR}/packaging)
set(TUQ_INSTALLED_EXE /usr/bin/tuq-vpn)

configure_file(${TUQ_PACKAGING_DIR}/tuq-vpn.desktop.in ${CMAKE_BINARY_DIR}/packaging/${TUQ_APP_ID}.desktop @ONLY)
configure_file(${TUQ_PACKAGING_DIR}/tun-helper.policy.in ${CMAKE_BINARY_DIR}/packaging/${TUQ_APP_ID}.policy @ONLY)
configure_file(${TUQ_PACKAGING_DIR}/copyright.in ${CMAKE_BINARY_DIR}/packaging/copyright @ONLY)
# Debian wants the manual page and the changelog compressed at the highest level, without a
# time stamp in the gzip header.
foreach(doc tuq-vpn.1 changelog)
  configure_file(${TUQ_PACKAGING_DIR}/${doc}.in ${CMAKE_BINARY_DIR}/packaging/${doc} @ONLY)
  execute_process(COMMAND gzip -9nf ${CMAKE_BINARY_DIR}/packaging/${doc} RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "gzip ${doc}: ${failed}")
  endif()
endforeach()

install(TARGETS tuq-vpn RUNTIME DESTINATION bin)
install(FILES ${CMAKE_BINARY_DIR}/packaging/${TUQ_APP_ID}.desktop DESTINATION share/applications)
install(FILES ${CMAKE_BINARY_DIR}/packaging/${TUQ_APP_ID}.policy DESTINATION share/polkit-1/actions)
install(DIRECTORY ${CMAKE_BINARY_DIR}/app/icons/hicolor DESTINATION share/icons)
install(FILES ${CMAKE_SOURCE_DIR}/app/icons/tuq-vpn.svg ${CMAKE_SOURCE_DIR}/app/icons/tuq-vpn-tray.svg
        DESTINATION share/icons/hicolor/scalable/apps)
install(DIRECTORY DESTINATION lib/tuq-vpn/cores)
install(FILES ${CMAKE_BINARY_DIR}/packaging/tuq-vpn.1.gz DESTINATION share/man/man1)
install(FILES ${CMAKE_BINARY_DIR}/packaging/copyright ${CMAKE_BINARY_DIR}/packaging/changelog.gz
        DESTINATION share/doc/tuq-vpn)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tuq-vpn)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Tuq VPN for Windows and Linux")
# Lines of at most 80 characters, as Debian wants them.
string(JOIN "\n" CPACK_PACKAGE_DESCRIPTION
  "Desktop client of the Tuq VPN service. It imports the service's subscription,"
  "shows the servers with their measured latency and connects through the one you"
  "pick: in the proxy mode through the Xray core and the desktop's proxy settings,"
  "in the all-traffic mode also through sing-box in a helper started with pkexec."
  "The interface is a web front end in four languages inside a GTK window."
  ""
  "Xray and sing-box are not included; put them into /usr/lib/tuq-vpn/cores.")
set(CPACK_PACKAGE_VENDOR "Tuq VPN")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_PACKAGE_FILE_NAME tuq-vpn_${PROJECT_VERSION}_amd64)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "Tuq VPN <support@${TUQ_WEB_HOST}>")
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE amd64)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The package gets stripped copies. A build with debug information (-g: Debug, RelWithDebInfo)
# puts it into tuq-vpn-dbgsym (found by the build id); one without (Release, MinSizeRel) has no
# such package, which would be empty. The build tree keeps its executable as built for the tests
# and benchmarks.
string(TOUPPER "${CMAKE_BUILD_TYPE}" TUQ_BUILD_TYPE_UPPER)
set(TUQ_ALL_CXX_FLAGS "${CMAKE_CXX_FLAGS} ${CMAKE_CXX_FLAGS_${TUQ_BUILD_TYPE_UPPER}}")
if(TUQ_ALL_CXX_FLAGS MATCHES "(^| )-g([^ ]*)( |$)" AND NOT CMAKE_MATCH_2 MATCHES "^0$")
  set(TUQ_DEBUG_INFO ON)
else()
  set(TUQ_DEBUG_INFO OFF)
endif()
if(TUQ_DEBUG_INFO)
  # This strips the packaged copies itself; CPACK_STRIP_FILES would leave it nothing to keep.
  set(CPACK_DEBIAN_DEBUGINFO_PACKAGE ON)
  set(CPACK_POST_BUILD_SCRIPTS ${TUQ_PACKAGING_DIR}/dbgsym.cmake)
else()
  set(CPACK_STRIP_FILES ON)
endif()
# pkexec and polkit's daemon (for the helper's action) for the "All traffic" mode; the proxy
# settings' schemas for the system proxy.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "pkexec, polkitd, gsettings-desktop-schemas")
include(CPack)

if(TUQ_TESTS AND TUQ_PYTHON3)
  add_test(NAME package_deb
    COMMAND ${TUQ_PYTHON3} ${TUQ_PACKAGING_DIR}/tests/check_deb.py ${CMAKE_CPACK_COMMAND}
            ${CMAKE_BINARY_DIR}/CPackConfig.cmake $<TARGET_FILE:tuq-vpn>
            $<IF:$<BOOL:${TUQ_DEBUG_INFO}>,with-debug-info,without-debug-info>)
  set_tests_properties(package_deb PROPERTIES LABELS package TIMEOUT 180)
endif()
