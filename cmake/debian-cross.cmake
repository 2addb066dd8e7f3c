# Cross-compiling with Debian's cross toolchain for the Debian architecture DEB_HOST_ARCH
# (any row of packaging/architectures, or another of Debian's), given as a cache
# variable or in the environment, as dpkg-buildpackage sets it:
#   cmake -S . -B build/s390x -DCMAKE_TOOLCHAIN_FILE=cmake/debian-cross.cmake -DDEB_HOST_ARCH=s390x
# It names the toolchain and nothing else: how the tests run the target's programs is the
# tests' own business (cmake/PaytoolsTestRunner.cmake), as in a cross build that dh configures.
if(NOT DEB_HOST_ARCH)
    set(DEB_HOST_ARCH "$ENV{DEB_HOST_ARCH}")
endif()
if(NOT DEB_HOST_ARCH)
    message(FATAL_ERROR "debian-cross.cmake: set DEB_HOST_ARCH to a Debian architecture")
endif()
# The checks' own builds read this file again.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES DEB_HOST_ARCH)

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
