# Every harness in fuzz/ built with the ordinary compiler beside a plain main,
# and run over its committed corpus fuzz/corpus/<harness>/ as a ctest. A new
# harness and its corpus are picked up by the glob.
file(GLOB QV_REPLAY_HARNESSES CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/fuzz/fuzz_*.cpp)

# The structured-input helper ships with clang's runtime headers; only that one
# header is made visible (clang's other headers are not for g++).
file(GLOB QV_FDP_HEADER /usr/lib/llvm-*/lib/clang/*/include/fuzzer/FuzzedDataProvider.h)
set(QV_REPLAY_INCLUDE ${CMAKE_CURRENT_BINARY_DIR}/replay_include)
if(QV_FDP_HEADER)
  list(GET QV_FDP_HEADER 0 QV_FDP_HEADER)
  configure_file(${QV_FDP_HEADER} ${QV_REPLAY_INCLUDE}/fuzzer/FuzzedDataProvider.h COPYONLY)
endif()

foreach(src ${QV_REPLAY_HARNESSES})
  get_filename_component(name ${src} NAME_WE)
  file(STRINGS ${src} uses_fdp REGEX "FuzzedDataProvider.h")
  if(uses_fdp AND NOT QV_FDP_HEADER)
    message(WARNING "${name}: no FuzzedDataProvider.h (libclang-rt-dev); its corpus is not replayed")
    continue()
  endif()
  add_executable(replay_${name} ${src} ${PROJECT_SOURCE_DIR}/fuzz/replay_main.cpp)
  target_link_libraries(replay_${name} PRIVATE qv_test_support)
  target_include_directories(replay_${name} PRIVATE ${PROJECT_SOURCE_DIR}/fuzz ${QV_REPLAY_INCLUDE})
  add_dependencies(qv_test_deps replay_${name})
  add_test(NAME fuzz_replay_${name} COMMAND replay_${name} ${PROJECT_SOURCE_DIR}/fuzz/corpus/${name})
  set_tests_properties(fuzz_replay_${name} PROPERTIES TIMEOUT 300)
endforeach()
