# Fails when a test's name is too long for ctest's lines to fit 80 columns:
# ctest prints "NNN/NNN Test #NNN: " (19 columns), the name padded to the
# longest name and four more, and "   Passed    0.00 sec" (21 columns).
set(longest 36)
execute_process(COMMAND ${CMAKE_CTEST_COMMAND} -N --test-dir ${BUILD}
                OUTPUT_VARIABLE listing RESULT_VARIABLE result)
if(NOT result EQUAL 0)
    message(FATAL_ERROR "ctest -N in ${BUILD} failed")
endif()
string(REGEX MATCHALL "Test +#[0-9]+: [^\n]+" entries "${listing}")
set(tooLong "")
foreach(entry IN LISTS entries)
    string(REGEX REPLACE "^Test +#[0-9]+: " "" name "${entry}")
    string(LENGTH "${name}" length)
    if(length GREATER longest)
        string(APPEND tooLong "\n  ${name} (${length})")
    endif()
endforeach()
if(tooLong)
    message(FATAL_ERROR "test names longer than ${longest} characters:${tooLong}")
endif()
