# Runs the fuzz target for a bounded time over a copy of the committed seeds. New inputs go to
# the work folder in the build tree; a crashing input is saved there as crash-*.
if(NOT EXISTS ${PM_FUZZ_BIN})
  message(FATAL_ERROR "The fuzz target was not built (see the build's warning): ${PM_FUZZ_BIN}")
endif()
file(MAKE_DIRECTORY ${PM_FUZZ_WORK}/corpus ${PM_FUZZ_WORK}/artifacts)
execute_process(
  COMMAND ${PM_FUZZ_BIN}
    -max_total_time=${PM_FUZZ_SECONDS} -timeout=10 -rss_limit_mb=2560 -max_len=65536
    -print_final_stats=1 -artifact_prefix=${PM_FUZZ_WORK}/artifacts/
    ${PM_FUZZ_WORK}/corpus ${PM_FUZZ_SEEDS}
  RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "The fuzz target failed (${result}); inputs in ${PM_FUZZ_WORK}/artifacts")
endif()
