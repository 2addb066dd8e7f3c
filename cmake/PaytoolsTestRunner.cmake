# How the tests start the programs of a cross build, whoever configured it (the toolchain file,
# dh's cross settings or a builder's own): directly where this machine runs them (i386 on
# x86-64), else under qemu-user with the target's libraries from the cross toolchain's folder,
# else not at all. A CMAKE_CROSSCOMPILING_EMULATOR given by the builder is used as given.
# Either way the choice is tried on a program built for the target, so a wrong emulator stops
# the configuration with the command that failed. Sets PAYTOOLS_PROGRAMS_RUN_HERE, and
# CMAKE_CROSSCOMPILING_EMULATOR for the targets created after it.
set(PAYTOOLS_PROGRAMS_RUN_HERE ON)
if(NOT CMAKE_CROSSCOMPILING)
    return()
endif()

execute_process(COMMAND ${CMAKE_CXX_COMPILER} -dumpmachine
    OUTPUT_VARIABLE triplet OUTPUT_STRIP_TRAILING_WHITESPACE)
set(probe ${CMAKE_CURRENT_BINARY_DIR}/runs-here)
file(WRITE ${probe}.cpp "int main() { return 0; }\n")
execute_process(COMMAND ${CMAKE_CXX_COMPILER} ${probe}.cpp -o ${probe}
    RESULT_VARIABLE failed ERROR_VARIABLE errors)
if(failed)
    message(FATAL_ERROR "Cannot link a program for ${triplet} with ${CMAKE_CXX_COMPILER}:\n${errors}")
endif()

# COMMAND... runs the probe; sets runs to whether it did, and why not.
function(paytools_try_probe)
    execute_process(COMMAND ${ARGN} ${probe} RESULT_VARIABLE result
        OUTPUT_VARIABLE output ERROR_VARIABLE output)
    string(STRIP "${result}: ${output}" why)
    if(result STREQUAL "0")
        set(runs ON PARENT_SCOPE)
    else()
        set(runs OFF PARENT_SCOPE)
    endif()
    set(why "${why}" PARENT_SCOPE)
endfunction()

if(NOT CMAKE_CROSSCOMPILING_EMULATOR)
    paytools_try_probe()
    if(runs)
        message(STATUS "Tests: programs for ${triplet} run directly on this machine")
        return()
    endif()
    # qemu's name for the target's CPU, from the table of architectures.
    if(NOT DEB_HOST_ARCH)
        set(DEB_HOST_ARCH "$ENV{DEB_HOST_ARCH}")
    endif()
    file(STRINGS ${PROJECT_SOURCE_DIR}/packaging/architectures row REGEX "^${DEB_HOST_ARCH} ")
    string(REGEX REPLACE " +" ";" row "${row}")
    list(LENGTH row fields)
    if(fields LESS 3)
        message(STATUS "Tests: programs for ${triplet} cannot run here (packaging/architectures "
            "names no qemu for \"${DEB_HOST_ARCH}\"): the tests of the programs are not run")
        set(PAYTOOLS_PROGRAMS_RUN_HERE OFF)
        return()
    endif()
    list(GET row 2 qemuCpu)
    find_program(PAYTOOLS_QEMU qemu-${qemuCpu}-static)
    if(NOT PAYTOOLS_QEMU)
        message(STATUS "Tests: programs for ${triplet} cannot run here (no qemu-${qemuCpu}-static): "
            "the tests of the programs are not run")
        set(PAYTOOLS_PROGRAMS_RUN_HERE OFF)
        return()
    endif()
    set(CMAKE_CROSSCOMPILING_EMULATOR ${PAYTOOLS_QEMU} -L /usr/${triplet})
endif()
paytools_try_probe(${CMAKE_CROSSCOMPILING_EMULATOR})
list(JOIN CMAKE_CROSSCOMPILING_EMULATOR " " command)
if(NOT runs)
    message(FATAL_ERROR "Tests: programs for ${triplet} do not run under the emulator: "
        "`${command} ${probe}` exited ${why}")
endif()
message(STATUS "Tests: programs for ${triplet} run under ${command}")
