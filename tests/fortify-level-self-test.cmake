# Shows that fortify-level.cmake can fail: for a builder whose flags optimise and choose no
# level, a source compiled at level 2, at no level, or at level 3 with the optimiser off must
# each be refused, and one at level 3 optimised must pass.
#   cmake -DCOMPILER=c++ -DWORK=folder -P fortify-level-self-test.cmake
cmake_minimum_required(VERSION 3.25)

file(MAKE_DIRECTORY ${WORK})
file(WRITE ${WORK}/probe.cpp "#include <cstdio>\nint main() { return std::puts(\"probe\"); }\n")
set(failures "")
# probe(NAME FLAGS EXPECTED): fortify-level.cmake on the probe compiled with FLAGS must pass
# (EXPECTED empty) or fail saying EXPECTED.
function(probe name flags expected)
    string(JSON commands SET "[{}]" 0 "{}")
    string(JSON commands SET "${commands}" 0 directory "\"${WORK}\"")
    string(JSON commands SET "${commands}" 0 file "\"${WORK}/probe.cpp\"")
    # The source's path quoted, as CMake writes it: the folder may hold a space.
    string(JSON commands SET "${commands}" 0 command
        "\"${COMPILER} ${flags} -o ${name}.o -c \\\"${WORK}/probe.cpp\\\"\"")
    file(WRITE ${WORK}/${name}.json "${commands}")
    execute_process(COMMAND ${CMAKE_COMMAND} -DCOMMANDS=${WORK}/${name}.json
            "-DBUILDER=${COMPILER} -O2" -DSOURCES=${WORK}/probe.cpp
            -P ${CMAKE_CURRENT_LIST_DIR}/fortify-level.cmake
        RESULT_VARIABLE failed OUTPUT_VARIABLE output ERROR_VARIABLE output)
    if(expected STREQUAL "" AND failed)
        string(APPEND failures "  ${name} (${flags}) was refused:\n${output}\n")
    elseif(NOT expected STREQUAL "" AND NOT failed)
        string(APPEND failures "  ${name} (${flags}) passed:\n${output}\n")
    elseif(NOT expected STREQUAL "" AND NOT output MATCHES "${expected}")
        string(APPEND failures "  ${name} (${flags}) was refused without saying '${expected}':\n${output}\n")
    else()
        message("fortify-level-self-test: ${name}: ${flags}: as expected")
    endif()
    set(failures "${failures}" PARENT_SCOPE)
endfunction()

probe(level-3 "-O2 -D_FORTIFY_SOURCE=3" "")
probe(level-2 "-O2 -D_FORTIFY_SOURCE=2" "compiled with _FORTIFY_SOURCE 2, not 3")
probe(no-level "-O2" "compiled with _FORTIFY_SOURCE none, not 3")
probe(not-optimised "-O0 -D_FORTIFY_SOURCE=3" "compiled without the optimiser")
if(failures)
    message(FATAL_ERROR "fortify-level-self-test:\n${failures}")
endif()
