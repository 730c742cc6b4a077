# Builds the Debian package afresh into OUT with the build tree's CPack
# configuration CONFIG, for the package tests.
file(REMOVE_RECURSE ${OUT})
execute_process(COMMAND ${CPACK} -G DEB --config ${CONFIG} -B ${OUT} RESULT_VARIABLE result)
if(NOT result EQUAL 0)
    message(FATAL_ERROR "cpack failed: ${result}")
endif()
file(REMOVE_RECURSE ${OUT}/_CPack_Packages)
