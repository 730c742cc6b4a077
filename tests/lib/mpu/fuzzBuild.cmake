# The device library in the fuzz targets' build: configures it in OUT from the
# source tree SOURCE as `make fuzz` does (make fuzz-configure), then builds the
# shared library, the archive and the C program on them, with JOBS jobs: what
# of that build is the library's, which a change of the library's link can
# break unseen. Says it is skipped, and why, where clang is missing.
find_program(clang NAMES clang)
find_program(clangxx NAMES clang++)
if(NOT clang OR NOT clangxx)
    message("skipped: clang is not installed (Debian: clang, libclang-rt-14-dev)")
    return()
endif()
# Not the flags of a make that runs these tests.
execute_process(COMMAND ${CMAKE_COMMAND} -E env --unset=MAKEFLAGS --unset=MFLAGS --unset=MAKELEVEL
                        make -C ${SOURCE} fuzz-configure FUZZ_BUILD=${OUT}
                OUTPUT_VARIABLE out ERROR_VARIABLE out RESULT_VARIABLE result)
if(NOT result EQUAL 0)
    message(FATAL_ERROR "${out}\nconfiguring the fuzz build failed: ${result}")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} --build ${OUT} --parallel ${JOBS}
                        --target mpu401 mpu401static libraryProbe
                OUTPUT_VARIABLE out ERROR_VARIABLE out RESULT_VARIABLE result)
if(NOT result EQUAL 0)
    message(FATAL_ERROR "${out}\nbuilding the library in the fuzz build failed: ${result}")
endif()
