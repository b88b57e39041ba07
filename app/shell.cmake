# The desktop shell and the executable tuq-vpn: GTK 3 + WebKitGTK window with the embedded
# front end, the tray icon, single instance and the page's facilities. Kept out of tuq-app,
# which stays free of GTK.
if(TUQ_FUZZ)
  return()
endif()

pkg_check_modules(SHELL_GTK REQUIRED IMPORTED_TARGET
  gtk+-3.0 webkit2gtk-4.1 dbusmenu-glib-0.4 libnotify x11)
pkg_check_modules(SHELL_BROTLI REQUIRED IMPORTED_TARGET libbrotlienc libbrotlidec)

set(TUQ_WEB_DIST ${CMAKE_SOURCE_DIR}/web/dist CACHE PATH
  "The front end's build folder (npm run build in web/), embedded into the executable")

# ---- embedded front end ----
add_executable(tuq-embed-assets ${CMAKE_CURRENT_LIST_DIR}/tools/embed_assets.cpp)
target_include_directories(tuq-embed-assets PRIVATE ${CMAKE_CURRENT_LIST_DIR}/src/desktop)
target_link_libraries(tuq-embed-assets PRIVATE PkgConfig::SHELL_BROTLI)
target_compile_options(tuq-embed-assets PRIVATE ${TUQ_WARNINGS})

file(GLOB_RECURSE TUQ_WEB_FILES CONFIGURE_DEPENDS ${TUQ_WEB_DIST}/*)
if(NOT EXISTS ${TUQ_WEB_DIST}/index.html)
  message(WARNING "${TUQ_WEB_DIST}/index.html missing: build the front end (cd web && npm ci && npm run build)")
endif()
set(TUQ_WEB_ASSETS_CPP ${CMAKE_CURRENT_BINARY_DIR}/generated/web_assets.cpp)
add_custom_command(OUTPUT ${TUQ_WEB_ASSETS_CPP}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_CURRENT_BINARY_DIR}/generated
  COMMAND tuq-embed-assets ${TUQ_WEB_DIST} ${TUQ_WEB_ASSETS_CPP}
  DEPENDS tuq-embed-assets ${TUQ_WEB_FILES}
  COMMENT "Embedding the front end from ${TUQ_WEB_DIST}"
  VERBATIM)

# ---- icons, rendered from the SVGs ----
find_program(TUQ_RSVG_CONVERT rsvg-convert REQUIRED)
set(TUQ_ICON_SRC ${CMAKE_CURRENT_LIST_DIR}/icons)
set(TUQ_ICON_OUT ${CMAKE_CURRENT_BINARY_DIR}/icons)
set(TUQ_ICON_FILES)
function(tuq_render_icon svg size out)
  add_custom_command(OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${TUQ_ICON_OUT}
    COMMAND ${TUQ_RSVG_CONVERT} -w ${size} -h ${size} -o ${out} ${TUQ_ICON_SRC}/${svg}
    DEPENDS ${TUQ_ICON_SRC}/${svg} VERBATIM)
  set(TUQ_ICON_FILES ${TUQ_ICON_FILES} ${out} PARENT_SCOPE)
endfunction()
tuq_render_icon(tuq-vpn.svg 32 ${TUQ_ICON_OUT}/32x32.png)
tuq_render_icon(tuq-vpn.svg 128 ${TUQ_ICON_OUT}/128x128.png)
tuq_render_icon(tuq-vpn.svg 256 ${TUQ_ICON_OUT}/128x128@2x.png)
# Unthemed copies: the shell looks them up by name next to the executable in a build tree.
tuq_render_icon(tuq-vpn.svg 128 ${TUQ_ICON_OUT}/tuq-vpn.png)
tuq_render_icon(tuq-vpn-tray.svg 64 ${TUQ_ICON_OUT}/tuq-vpn-tray.png)
set(TUQ_ICON_SIZES 16 22 24 32 48 64 128 256)
foreach(size ${TUQ_ICON_SIZES})
  tuq_render_icon(tuq-vpn.svg ${size} ${TUQ_ICON_OUT}/hicolor/${size}x${size}/apps/tuq-vpn.png)
  tuq_render_icon(tuq-vpn-tray.svg ${size} ${TUQ_ICON_OUT}/hicolor/${size}x${size}/apps/tuq-vpn-tray.png)
endforeach()
add_custom_target(tuq-icons DEPENDS ${TUQ_ICON_FILES})

# ---- shell library and executable ----
file(GLOB TUQ_SHELL_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/src/desktop/*.cpp)
add_library(tuq-shell STATIC ${TUQ_SHELL_SOURCES} ${TUQ_WEB_ASSETS_CPP})
target_link_libraries(tuq-shell PUBLIC tuq-app PkgConfig::SHELL_GTK PkgConfig::SHELL_BROTLI)
target_compile_options(tuq-shell PRIVATE ${TUQ_WARNINGS})

add_executable(tuq-vpn ${CMAKE_CURRENT_LIST_DIR}/src/main.cpp)
target_link_libraries(tuq-vpn PRIVATE tuq-shell)
target_compile_options(tuq-vpn PRIVATE ${TUQ_WARNINGS})
add_dependencies(tuq-vpn tuq-icons)

# ---- tests ----
if(TUQ_TESTS)
  file(GLOB TUQ_SHELL_TESTS CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/tests/shell/*_test.cpp)
  add_executable(tuq-shell-tests ${TUQ_SHELL_TESTS})
  target_link_libraries(tuq-shell-tests PRIVATE tuq-shell GTest::gtest GTest::gtest_main)
  target_compile_options(tuq-shell-tests PRIVATE ${TUQ_WARNINGS})
  target_compile_definitions(tuq-shell-tests PRIVATE TUQ_WEB_DIST="${TUQ_WEB_DIST}")
  gtest_discover_tests(tuq-shell-tests DISCOVERY_TIMEOUT 60 PROPERTIES LABELS unit)

  # The real executable in Xvfb on a private session bus, driven by WebKitWebDriver.
  # Debian's own interpreter: it has the dbus and gi modules the tray test needs.
  find_program(TUQ_PYTHON3 python3 PATHS /usr/bin NO_DEFAULT_PATH)
  find_program(TUQ_XVFB_RUN xvfb-run)
  find_program(TUQ_DBUS_RUN_SESSION dbus-run-session)
  find_program(TUQ_WEBDRIVER WebKitWebDriver)
  if(TUQ_PYTHON3 AND TUQ_XVFB_RUN AND TUQ_DBUS_RUN_SESSION AND TUQ_WEBDRIVER)
    file(GLOB TUQ_E2E_TESTS CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/tests/e2e/test_*.py)
    foreach(test ${TUQ_E2E_TESTS})
      get_filename_component(name ${test} NAME_WE)
      set(e2e_run)
      if(TUQ_SANITIZE)
        # A sanitizer's report in any instrumented program fails the test.
        set(e2e_run ${TUQ_PYTHON3} ${CMAKE_CURRENT_LIST_DIR}/tests/e2e/sanitizer_run.py
            ${CMAKE_CURRENT_BINARY_DIR}/e2e-sanitizer/${name})
      endif()
      add_test(NAME e2e_${name}
        COMMAND ${e2e_run} ${TUQ_DBUS_RUN_SESSION} -- ${TUQ_XVFB_RUN} -a -s "-screen 0 1280x900x24"
                ${TUQ_PYTHON3} ${test})
      set(e2e_env
        "TUQ_EXE=$<TARGET_FILE:tuq-vpn>"
        "TUQ_WEBDRIVER=${TUQ_WEBDRIVER}"
        "TUQ_E2E_OUT=${CMAKE_CURRENT_BINARY_DIR}/e2e-results"
        "TUQ_WEB_DIST=${TUQ_WEB_DIST}"
        "TUQ_APP_ID=${TUQ_APP_ID}"
        "TUQ_SUB_HOST_PRIMARY=${TUQ_SUB_HOST_PRIMARY}"
        "TUQ_WEB_HOST=${TUQ_WEB_HOST}"
        "TUQ_WEB_ORIGIN_HOST=${TUQ_WEB_ORIGIN_HOST}"
        "PYTHONPATH=${CMAKE_CURRENT_LIST_DIR}/tests/e2e")
      # The stand-ins are defined after this folder; their targets exist at generation time.
      if(EXISTS ${CMAKE_SOURCE_DIR}/tools/qa-backend.cmake)
        list(APPEND e2e_env "TUQ_QA_BACKEND=$<TARGET_FILE:qa-backend>")
      endif()
      if(EXISTS ${CMAKE_SOURCE_DIR}/tools/fake-xray)
        list(APPEND e2e_env "TUQ_FAKE_XRAY=$<TARGET_FILE:fake-xray>")
      endif()
      if(EXISTS ${CMAKE_SOURCE_DIR}/tools/fake-sing-box)
        list(APPEND e2e_env "TUQ_FAKE_SINGBOX=$<TARGET_FILE:fake-sing-box>")
      endif()
      set_tests_properties(e2e_${name} PROPERTIES LABELS e2e TIMEOUT 900 RUN_SERIAL TRUE
        ENVIRONMENT "${e2e_env}")
    endforeach()
  endif()
endif()

include(${CMAKE_SOURCE_DIR}/packaging/package.cmake)
