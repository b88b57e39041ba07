# Included before project(): without a compiler named (-DCMAKE_CXX_COMPILER, or CXX and CC in
# the environment) the build uses clang 16, the compiler the project is built and tested with.
# Debian 12's g++ 12 destroys temporaries inside co_await expressions twice; the check in
# coroutine-check.cmake refuses any compiler that does.
if(NOT DEFINED CMAKE_CXX_COMPILER AND NOT DEFINED ENV{CXX})
  find_program(TUQ_DEFAULT_CXX NAMES clang++-16)
  if(TUQ_DEFAULT_CXX)
    set(CMAKE_CXX_COMPILER ${TUQ_DEFAULT_CXX} CACHE FILEPATH "C++ compiler")
  endif()
endif()
if(NOT DEFINED CMAKE_C_COMPILER AND NOT DEFINED ENV{CC})
  find_program(TUQ_DEFAULT_CC NAMES clang-16)
  if(TUQ_DEFAULT_CC)
    set(CMAKE_C_COMPILER ${TUQ_DEFAULT_CC} CACHE FILEPATH "C compiler")
  endif()
endif()
