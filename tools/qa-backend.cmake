# qa-backend: the local stand-in for the service's back end and subscription hosts. A
# standalone program, so the shell's end-to-end tests can start it too.
pkg_check_modules(QA_HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
find_package(Threads REQUIRED)

add_executable(qa-backend ${CMAKE_CURRENT_LIST_DIR}/qa-backend/main.cpp)
target_link_libraries(qa-backend PRIVATE tuq-core PkgConfig::QA_HTTPLIB Threads::Threads)
target_compile_options(qa-backend PRIVATE ${TUQ_WARNINGS})

if(TARGET tuq-app-tests)
  target_compile_definitions(tuq-app-tests PRIVATE QA_BACKEND_EXE="$<TARGET_FILE:qa-backend>")
  add_dependencies(tuq-app-tests qa-backend)
endif()
