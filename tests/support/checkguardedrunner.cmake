# Runs tst_guardedrunner: it must fail (one function threw), say which, and
# still have run the function after it.
execute_process(COMMAND ${RUNNER} RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
set(all "${out}${err}")
if(status EQUAL 0)
  message(FATAL_ERROR "a thrown test passed:\n${all}")
endif()
foreach(expected
    "tst_GuardedRunner::throwsOutOfTheTest(): an exception escaped the test: thrown on purpose"
    "PASS   : tst_GuardedRunner::runsAfterTheThrow()")
  string(FIND "${all}" "${expected}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "missing \"${expected}\" in:\n${all}")
  endif()
endforeach()
