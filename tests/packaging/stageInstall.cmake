# Stages the build tree BUILD afresh under OUT with `make install PREFIX=PREFIX
# DESTDIR=OUT` in the source tree SOURCE, as a user stages one, for the tests
# that build programs against the installed library.
file(REMOVE_RECURSE ${OUT})
# Not the flags of a make that runs these tests.
execute_process(COMMAND ${CMAKE_COMMAND} -E env --unset=MAKEFLAGS --unset=MFLAGS --unset=MAKELEVEL
                        make -C ${SOURCE} install BUILD=${BUILD} PREFIX=${PREFIX} DESTDIR=${OUT}
                OUTPUT_QUIET RESULT_VARIABLE result)
if(NOT result EQUAL 0)
    message(FATAL_ERROR "make install failed: ${result}")
endif()
