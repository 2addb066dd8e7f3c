# The hardening options of the programs, each one taken where the toolchain accepts it, so that
# one source builds on every architecture and gains an option as soon as its compiler has it.
# Sets PAYTOOLS_COMPILE_HARDENING, PAYTOOLS_LINK_HARDENING (lists of options) and
# PAYTOOLS_FORTIFY_DEFINITION (empty, or the definition the project adds), and
# PAYTOOLS_FORTIFIED (whether the optimiser is on with a fortification level above 0).
include(CheckCXXCompilerFlag)
include(CheckCXXSourceCompiles)
include(CheckLinkerFlag)

# A compiler or linker that only warns about an option does not honour it.
set(CMAKE_REQUIRED_FLAGS -Werror)
set(CMAKE_REQUIRED_LINK_OPTIONS LINKER:--fatal-warnings)

set(PAYTOOLS_COMPILE_HARDENING "")
foreach(option IN ITEMS
        -fstack-protector-strong -fstack-clash-protection
        # Control-flow protection: x86 has CET (IBT and shadow stack), aarch64 return-address
        # signing and BTI; a toolchain accepts at most one of them.
        -fcf-protection=full -mbranch-protection=standard
        -fstrict-flex-arrays=3)
    string(MAKE_C_IDENTIFIER "PAYTOOLS_COMPILER_ACCEPTS${option}" accepted)
    check_cxx_compiler_flag(${option} ${accepted})
    if(${accepted})
        list(APPEND PAYTOOLS_COMPILE_HARDENING ${option})
    endif()
endforeach()

set(PAYTOOLS_LINK_HARDENING "")
# -z nodlopen is left out: it marks shared libraries, and the linker ignores it for a program.
set(linkerOptions -z,relro -z,now -z,noexecstack --as-needed --no-copy-dt-needed-entries)
if(PAYTOOLS_STATIC)
    # A static PIE relocates itself at start-up: packed relative relocations keep that cheap.
    # A dynamic program has a handful, and packing them would need glibc 2.36 for nothing.
    list(APPEND linkerOptions -z,pack-relative-relocs)
endif()
foreach(option IN LISTS linkerOptions)
    string(MAKE_C_IDENTIFIER "PAYTOOLS_LINKER_ACCEPTS${option}" accepted)
    check_linker_flag(CXX LINKER:${option} ${accepted})
    if(${accepted})
        list(APPEND PAYTOOLS_LINK_HARDENING LINKER:${option})
    endif()
endforeach()
if(PAYTOOLS_STATIC)
    check_linker_flag(CXX -static-pie PAYTOOLS_LINKER_ACCEPTS_static_pie)
    if(NOT PAYTOOLS_LINKER_ACCEPTS_static_pie)
        message(FATAL_ERROR "PAYTOOLS_STATIC: this toolchain cannot link static PIEs")
    endif()
endif()

# Fortification needs the optimiser, and a level the builder chose in its flags (or that the
# compiler sets by itself) is the builder's to keep: level 3 goes in only where neither is so.
# These depend on the builder's flags, so they are checked anew at every configuration.
set(CMAKE_REQUIRED_FLAGS "")
set(CMAKE_TRY_COMPILE_CONFIGURATION ${CMAKE_BUILD_TYPE})
unset(PAYTOOLS_OPTIMISED CACHE)
unset(PAYTOOLS_FORTIFY_LEFT_TO_US CACHE)
unset(PAYTOOLS_BUILDER_FORTIFIES CACHE)
check_cxx_source_compiles([[
#ifndef __OPTIMIZE__
#error the optimiser is off
#endif
int main() { return 0; }]] PAYTOOLS_OPTIMISED)
check_cxx_source_compiles([[
#include <cstdio>
#ifdef _FORTIFY_SOURCE
#error the builder chose a level
#endif
int main() { return 0; }]] PAYTOOLS_FORTIFY_LEFT_TO_US)
set(PAYTOOLS_FORTIFY_DEFINITION "")
set(PAYTOOLS_FORTIFIED OFF)
if(PAYTOOLS_OPTIMISED AND PAYTOOLS_FORTIFY_LEFT_TO_US)
    set(PAYTOOLS_FORTIFY_DEFINITION _FORTIFY_SOURCE=3)
    set(PAYTOOLS_FORTIFIED ON)
elseif(PAYTOOLS_OPTIMISED)
    check_cxx_source_compiles([[
#include <cstdio>
#if _FORTIFY_SOURCE < 1
#error fortification turned off
#endif
int main() { return 0; }]] PAYTOOLS_BUILDER_FORTIFIES)
    set(PAYTOOLS_FORTIFIED ${PAYTOOLS_BUILDER_FORTIFIES})
endif()
unset(CMAKE_TRY_COMPILE_CONFIGURATION)
unset(CMAKE_REQUIRED_LINK_OPTIONS)
