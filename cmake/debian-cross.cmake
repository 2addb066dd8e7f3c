# Cross-compiling with Debian's cross toolchain for the Debian architecture DEB_HOST_ARCH
# (amd64, arm64, armel, armhf, i386, mips64el, mipsel, ppc64el, s390x, ...), given as a cache
# variable or in the environment, as dpkg-buildpackage sets it:
#   cmake -S . -B build/s390x -DCMAKE_TOOLCHAIN_FILE=cmake/debian-cross.cmake -DDEB_HOST_ARCH=s390x
# dpkg-architecture names the compiler and the multiarch folder. Needs g++-<triplet> and, for
# the tests, libgtest-dev:<arch> after `dpkg --add-architecture <arch>`, and qemu-user-static.
# The tests run directly where the machine can run the target's programs (i386 on x86-64),
# elsewhere under qemu, started by the tests themselves (no binfmt_misc entry is needed);
# -DPAYTOOLS_TARGET_EMULATOR=COMMAND chooses another emulator. Nothing built for the target
# runs while building, so a build needs no emulator.
if(NOT DEB_HOST_ARCH)
    set(DEB_HOST_ARCH "$ENV{DEB_HOST_ARCH}")
endif()
if(NOT DEB_HOST_ARCH)
    message(FATAL_ERROR "debian-cross.cmake: set DEB_HOST_ARCH to a Debian architecture")
endif()
# The checks' own builds read this file again.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES DEB_HOST_ARCH PAYTOOLS_TARGET_EMULATOR)

function(debian_architecture variable result)
    execute_process(COMMAND dpkg-architecture --host-arch ${DEB_HOST_ARCH} --query ${variable}
        OUTPUT_VARIABLE value OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET
        RESULT_VARIABLE failed)
    if(failed OR NOT value)
        message(FATAL_ERROR "debian-cross.cmake: dpkg-architecture knows no ${DEB_HOST_ARCH}")
    endif()
    set(${result} ${value} PARENT_SCOPE)
endfunction()
debian_architecture(DEB_HOST_GNU_TYPE triplet)
debian_architecture(DEB_HOST_GNU_CPU cpu)
debian_architecture(DEB_HOST_MULTIARCH multiarch)

set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR ${cpu})
set(CMAKE_LIBRARY_ARCHITECTURE ${multiarch})
set(CMAKE_CXX_COMPILER ${triplet}-g++)

# The target's programs run directly where the machine can run them, with the target's own C
# library (i386 on x86-64), and under qemu elsewhere. qemu names two processors its own way.
if(NOT DEFINED PAYTOOLS_TARGET_EMULATOR)
    set(probe ${CMAKE_BINARY_DIR}/CMakeFiles/runs-natively)
    file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/CMakeFiles)
    file(WRITE ${probe}.cpp "int main() { return 0; }\n")
    execute_process(COMMAND ${CMAKE_CXX_COMPILER} ${probe}.cpp -o ${probe}
        RESULT_VARIABLE notBuilt OUTPUT_QUIET ERROR_QUIET)
    if(NOT notBuilt)
        execute_process(COMMAND ${probe} RESULT_VARIABLE notRun OUTPUT_QUIET ERROR_QUIET)
    endif()
    if(NOT notBuilt AND NOT notRun)
        set(PAYTOOLS_TARGET_EMULATOR "")
    else()
        string(REGEX REPLACE "^i[3-6]86$" i386 qemuCpu ${cpu})
        string(REPLACE powerpc64le ppc64le qemuCpu ${qemuCpu})
        set(PAYTOOLS_TARGET_EMULATOR qemu-${qemuCpu}-static)
    endif()
    message(STATUS "Programs for ${DEB_HOST_ARCH} run ${PAYTOOLS_TARGET_EMULATOR}")
endif()
if(PAYTOOLS_TARGET_EMULATOR)
    # The emulator finds the target's C and C++ libraries of dynamically linked test programs
    # in the cross toolchain's folder.
    set(CMAKE_CROSSCOMPILING_EMULATOR ${PAYTOOLS_TARGET_EMULATOR} -L /usr/${triplet})
endif()
