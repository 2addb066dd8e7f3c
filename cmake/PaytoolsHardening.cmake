# The hardening options of the programs, each one taken where the toolchain accepts it, so that
# one source builds on every architecture and gains an option as soon as its compiler has it.
# Sets PAYTOOLS_COMPILE_HARDENING, PAYTOOLS_LINK_HARDENING (lists of options) and
# PAYTOOLS_FORTIFY_DEFINITION (empty, or the definition the project adds).
include(CheckCXXCompilerFlag)
include(CheckCXXSourceCompiles)

# A compiler or linker that only warns about an option does not honour it.
set(CMAKE_REQUIRED_FLAGS -Werror)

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

# Whether the toolchain links an empty program with OPTIONS... and no warning. (The options
# are set here, not by check_linker_flag, which would drop the --fatal-warnings.)
function(paytools_links_with variable)
    set(CMAKE_REQUIRED_LINK_OPTIONS LINKER:--fatal-warnings ${ARGN})
    check_cxx_source_compiles("int main() { return 0; }" ${variable})
endfunction()

set(PAYTOOLS_LINK_HARDENING "")
# -z nodlopen is left out: it marks shared libraries, and the linker ignores it for a program.
foreach(option IN ITEMS -z,relro -z,now -z,noexecstack --as-needed --no-copy-dt-needed-entries)
    string(MAKE_C_IDENTIFIER "PAYTOOLS_LINKS_WITH${option}" accepted)
    paytools_links_with(${accepted} LINKER:${option})
    if(${accepted})
        list(APPEND PAYTOOLS_LINK_HARDENING LINKER:${option})
    endif()
endforeach()
if(PAYTOOLS_STATIC)
    paytools_links_with(PAYTOOLS_LINKS_STATIC_PIE -static-pie)
    if(NOT PAYTOOLS_LINKS_STATIC_PIE)
        message(FATAL_ERROR "PAYTOOLS_STATIC: this toolchain cannot link static PIEs")
    endif()
    # A static PIE relocates itself at start-up: packed relative relocations keep that cheap.
    # (A dynamic program has a handful, and packing them would need glibc 2.36 for nothing.)
    # Where the toolchain's own linker cannot pack them in a static PIE (GNU ld 2.40 on
    # aarch64 only warns), LLVM's lld links the static programs, if the machine has an lld
    # that can: PAYTOOLS_LLD, or else the newest under /usr/lib/llvm-*/bin. (The release
    # names the lld of packaging/architectures.)
    paytools_links_with(PAYTOOLS_LINKER_PACKS_RELOCATIONS -static-pie LINKER:-z,pack-relative-relocs)
    if(PAYTOOLS_LINKER_PACKS_RELOCATIONS)
        list(APPEND PAYTOOLS_LINK_HARDENING LINKER:-z,pack-relative-relocs)
    else()
        file(GLOB llvmFolders /usr/lib/llvm-*/bin)
        list(SORT llvmFolders COMPARE NATURAL ORDER DESCENDING)
        find_program(PAYTOOLS_LLD ld.lld HINTS ${llvmFolders})
        if(PAYTOOLS_LLD)
            cmake_path(GET PAYTOOLS_LLD PARENT_PATH lldFolder)
            paytools_links_with(PAYTOOLS_LLD_PACKS_RELOCATIONS
                -fuse-ld=lld -B${lldFolder} -static-pie LINKER:-z,pack-relative-relocs)
            if(PAYTOOLS_LLD_PACKS_RELOCATIONS)
                list(APPEND PAYTOOLS_LINK_HARDENING
                    -fuse-ld=lld -B${lldFolder} LINKER:-z,pack-relative-relocs)
            endif()
        endif()
    endif()
endif()

# Fortification needs the optimiser, and a level the builder chose in its flags (or that the
# compiler sets by itself) is the builder's to keep: level 3 goes in only where neither is so.
# These depend on the builder's flags, so they are checked anew at every configuration.
set(CMAKE_REQUIRED_FLAGS "")
set(CMAKE_TRY_COMPILE_CONFIGURATION ${CMAKE_BUILD_TYPE})
unset(PAYTOOLS_OPTIMISED CACHE)
unset(PAYTOOLS_FORTIFY_LEFT_TO_US CACHE)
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
if(PAYTOOLS_OPTIMISED AND PAYTOOLS_FORTIFY_LEFT_TO_US)
    set(PAYTOOLS_FORTIFY_DEFINITION _FORTIFY_SOURCE=3)
endif()
unset(CMAKE_TRY_COMPILE_CONFIGURATION)
