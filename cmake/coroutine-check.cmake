# The client's tasks are coroutines whose calls take temporaries with destructors (default
# arguments, lambdas, braced and conditional temporaries, strings made from literals). A
# compiler that destroys such a temporary twice builds a client that aborts on a double free
# (g++ 12 does), so configuring with one fails here. The check is built with the build type's
# own flags and once without optimisation.
string(TOUPPER "${CMAKE_BUILD_TYPE}" tuq_check_config)
set(tuq_check_flags "${CMAKE_CXX_FLAGS} ${CMAKE_CXX_FLAGS_${tuq_check_config}}")
foreach(level build-type O0)
  if(level STREQUAL "O0")
    set(flags "-O0")
  else()
    separate_arguments(flags UNIX_COMMAND "${tuq_check_flags}")
  endif()
  try_run(tuq_coro_run tuq_coro_built
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/coroutine_probe.cpp
    COMPILE_DEFINITIONS ${flags}
    CXX_STANDARD 20 CXX_STANDARD_REQUIRED ON CXX_EXTENSIONS OFF
    COMPILE_OUTPUT_VARIABLE tuq_coro_compile_out
    RUN_OUTPUT_VARIABLE tuq_coro_run_out)
  if(NOT tuq_coro_built)
    message(FATAL_ERROR "The C++ compiler ${CMAKE_CXX_COMPILER} (${CMAKE_CXX_COMPILER_ID} "
      "${CMAKE_CXX_COMPILER_VERSION}) cannot build C++20 coroutines:\n${tuq_coro_compile_out}\n"
      "Build with clang 16 (scripts/install-deps.sh installs it): a fresh build folder, or "
      "-DCMAKE_CXX_COMPILER=clang++-16 -DCMAKE_C_COMPILER=clang-16.")
  endif()
  list(JOIN flags " " shown)
  if(NOT tuq_coro_run EQUAL 0)
    message(FATAL_ERROR "The C++ compiler ${CMAKE_CXX_COMPILER} (${CMAKE_CXX_COMPILER_ID} "
      "${CMAKE_CXX_COMPILER_VERSION}) destroys temporaries inside co_await expressions wrongly "
      "(flags: ${shown}); a client built with it aborts on a double free:\n${tuq_coro_run_out}\n"
      "Build with clang 16 (scripts/install-deps.sh installs it): a fresh build folder, or "
      "-DCMAKE_CXX_COMPILER=clang++-16 -DCMAKE_C_COMPILER=clang-16.")
  endif()
  unset(tuq_coro_run CACHE)
  unset(tuq_coro_built CACHE)

  # Tasks hop between the runtime's threads: each resumed one must see its new thread's state.
  list(TRANSFORM TUQ_ASIO_DEFINITIONS PREPEND "-D" OUTPUT_VARIABLE asio_flags)
  try_run(tuq_hop_run tuq_hop_built
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/thread_hop_probe.cpp
    COMPILE_DEFINITIONS ${flags} ${asio_flags} -pthread
    LINK_OPTIONS -pthread
    CXX_STANDARD 20 CXX_STANDARD_REQUIRED ON CXX_EXTENSIONS OFF
    COMPILE_OUTPUT_VARIABLE tuq_hop_compile_out
    RUN_OUTPUT_VARIABLE tuq_hop_run_out)
  if(NOT tuq_hop_built)
    message(FATAL_ERROR "The thread check does not build with ${CMAKE_CXX_COMPILER}:\n${tuq_hop_compile_out}")
  endif()
  if(NOT tuq_hop_run EQUAL 0)
    message(FATAL_ERROR "The C++ compiler ${CMAKE_CXX_COMPILER} (${CMAKE_CXX_COMPILER_ID} "
      "${CMAKE_CXX_COMPILER_VERSION}) keeps a thread's state across a coroutine's suspension "
      "(flags: ${shown}); tasks resumed on another thread would corrupt memory:\n${tuq_hop_run_out}")
  endif()
  unset(tuq_hop_run CACHE)
  unset(tuq_hop_built CACHE)
endforeach()
