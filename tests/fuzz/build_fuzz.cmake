# Configures (once; the build step re-globs the sources by itself) and builds the clang build of
# the fuzz target. Never fails: a failure is reported here and again by the test, which then
# finds no program.
if(EXISTS ${PM_FUZZ_BUILD_DIR}/CMakeCache.txt)
  set(configured 0)
else()
  execute_process(
    COMMAND ${CMAKE_COMMAND} -S ${PM_ROOT}/tests/fuzz/clang -B ${PM_FUZZ_BUILD_DIR}
      -DCMAKE_BUILD_TYPE=RelWithDebInfo
      -DCMAKE_CXX_COMPILER=${PM_FUZZ_CXX} -DCMAKE_C_COMPILER=${PM_FUZZ_CC}
      -DPM_ROOT=${PM_ROOT} -DPM_VERSION=${PM_VERSION}
    RESULT_VARIABLE configured
    OUTPUT_VARIABLE configure_log ERROR_VARIABLE configure_log)
endif()
if(NOT configured EQUAL 0)
  file(REMOVE ${PM_FUZZ_BUILD_DIR}/CMakeCache.txt)
  file(REMOVE ${PM_FUZZ_BUILD_DIR}/pm_fuzz_json_readers)
  message(WARNING "The fuzz target could not be configured with clang:\n${configure_log}")
  return()
endif()
execute_process(
  COMMAND ${CMAKE_COMMAND} --build ${PM_FUZZ_BUILD_DIR} --parallel ${PM_FUZZ_JOBS}
  RESULT_VARIABLE built
  OUTPUT_VARIABLE build_log ERROR_VARIABLE build_log)
if(NOT built EQUAL 0)
  # A stale program must not pass the test for sources it was not built from.
  file(REMOVE ${PM_FUZZ_BUILD_DIR}/pm_fuzz_json_readers)
  string(LENGTH "${build_log}" length)
  if(length GREATER 20000)
    math(EXPR start "${length} - 20000")
    string(SUBSTRING "${build_log}" ${start} -1 build_log)
  endif()
  message(WARNING "The fuzz target did not build with clang:\n${build_log}")
endif()
