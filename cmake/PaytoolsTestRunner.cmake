# How the tests start the programs of a cross build, whoever configured it (the toolchain file,
# dh's cross settings or a builder's own): directly where this machine runs them (i386 on
# x86-64), else under the runner that `packaging/project.py runner` names for the architecture
# in DEB_HOST_ARCH (qemu-user, with the target's libraries from the cross toolchain's folder),
# else not at all. A CMAKE_CROSSCOMPILING_EMULATOR given by the builder is used as given.
# Either way the choice is tried on a program built for the target, so a wrong emulator stops
# the configuration with the command that failed. Under an emulator, the tests that check the
# harness itself or an address-space limit skip themselves (the emulator starts every program
# and reserves address space of its own); every other test runs. Sets
# PAYTOOLS_PROGRAMS_RUN_HERE, and CMAKE_CROSSCOMPILING_EMULATOR for the targets created after it.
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
    if(NOT DEB_HOST_ARCH)
        set(DEB_HOST_ARCH "$ENV{DEB_HOST_ARCH}")
    endif()
    # (A machine without python3 has no runner either: its programs cannot run here.)
    execute_process(COMMAND ${PROJECT_SOURCE_DIR}/packaging/project.py runner "${DEB_HOST_ARCH}"
        OUTPUT_VARIABLE runner ERROR_VARIABLE errors RESULT_VARIABLE failed
        OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_STRIP_TRAILING_WHITESPACE)
    if(failed OR NOT runner)
        message(STATUS "Tests: programs for ${triplet} cannot run here (no emulator for "
            "\"${DEB_HOST_ARCH}\": ${errors}): the tests of the programs are not run")
        set(PAYTOOLS_PROGRAMS_RUN_HERE OFF)
        return()
    endif()
    string(REPLACE "\n" ";" runner "${runner}")
    list(POP_FRONT runner emulator)
    find_program(PAYTOOLS_QEMU ${emulator})
    if(NOT PAYTOOLS_QEMU)
        message(STATUS "Tests: programs for ${triplet} cannot run here (no ${emulator}): "
            "the tests of the programs are not run")
        set(PAYTOOLS_PROGRAMS_RUN_HERE OFF)
        return()
    endif()
    set(CMAKE_CROSSCOMPILING_EMULATOR ${PAYTOOLS_QEMU} ${runner})
endif()
paytools_try_probe(${CMAKE_CROSSCOMPILING_EMULATOR})
list(JOIN CMAKE_CROSSCOMPILING_EMULATOR " " command)
if(NOT runs)
    message(FATAL_ERROR "Tests: programs for ${triplet} do not run under the emulator: "
        "`${command} ${probe}` exited ${why}")
endif()
message(STATUS "Tests: programs for ${triplet} run under ${command}")
