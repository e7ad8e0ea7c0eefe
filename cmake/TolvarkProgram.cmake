# tolvark_program(<exe> LIBRARY <lib> TESTS <test-binary>
#                 [PROGRAM_ONLY <files...>] LINK <deps...>)
# Builds src/*.cpp (all but main.cpp and the PROGRAM_ONLY files, given
# relative to the calling folder) of the calling folder into <lib>, the
# program <exe> from src/main.cpp and the PROGRAM_ONLY files, and one
# GoogleTest binary from tests/*.cpp.
# Tests get the paths of both programs as TOLVARK_PROXY_EXE and TOLVARK_CLI_EXE.
function(tolvark_program exe)
  cmake_parse_arguments(ARG "" "LIBRARY;TESTS" "LINK;PROGRAM_ONLY" ${ARGN})
  set(dir ${CMAKE_CURRENT_SOURCE_DIR})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${dir}/src/*.cpp)
  list(TRANSFORM ARG_PROGRAM_ONLY PREPEND ${dir}/)
  list(REMOVE_ITEM sources ${dir}/src/main.cpp ${ARG_PROGRAM_ONLY})
  if(sources)
    add_library(${ARG_LIBRARY} STATIC ${sources})
    target_compile_options(${ARG_LIBRARY} PRIVATE ${TOLVARK_WARNINGS})
    set(scope PUBLIC)
  else()
    add_library(${ARG_LIBRARY} INTERFACE)
    set(scope INTERFACE)
  endif()
  target_include_directories(${ARG_LIBRARY} ${scope} ${dir}/src)
  target_link_libraries(${ARG_LIBRARY} ${scope} ${ARG_LINK})

  add_executable(${exe} ${dir}/src/main.cpp ${ARG_PROGRAM_ONLY})
  target_compile_options(${exe} PRIVATE ${TOLVARK_WARNINGS})
  target_link_libraries(${exe} PRIVATE ${ARG_LIBRARY})

  file(GLOB_RECURSE tests CONFIGURE_DEPENDS ${dir}/tests/*.cpp)
  # The scaffolding the tests of both programs share.
  file(GLOB scaffolding CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/testing/*.cpp)
  if(tests)
    add_executable(${ARG_TESTS} ${tests} ${scaffolding})
    target_include_directories(${ARG_TESTS} PRIVATE ${PROJECT_SOURCE_DIR}/testing)
    target_compile_options(${ARG_TESTS} PRIVATE ${TOLVARK_WARNINGS})
    target_compile_definitions(${ARG_TESTS} PRIVATE
      TOLVARK_PROXY_EXE="${CMAKE_BINARY_DIR}/bin/tolvark-proxy"
      TOLVARK_CLI_EXE="${CMAKE_BINARY_DIR}/bin/tolvark")
    target_link_libraries(${ARG_TESTS} PRIVATE ${ARG_LIBRARY} GTest::gtest_main)
    add_dependencies(${ARG_TESTS} tolvark-proxy tolvark)
    gtest_discover_tests(${ARG_TESTS} DISCOVERY_TIMEOUT 60)
  endif()
endfunction()
