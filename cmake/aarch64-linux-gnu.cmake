# Cross-compiling for 64-bit Arm Linux with Debian's cross toolchain; the tests run under
# user-mode emulation. Needs g++-aarch64-linux-gnu, lld-16, qemu-user-static, and
# libgtest-dev:arm64 after `dpkg --add-architecture arm64`.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
# The emulator finds the arm64 C and C++ libraries of dynamically linked test programs here.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64-static -L /usr/aarch64-linux-gnu)

# GNU ld 2.40 cannot pack relative relocations (DT_RELR) on aarch64, as the static build does;
# LLVM's lld 16 can. GCC runs `ld.lld` from its -B folder for -fuse-ld=lld.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-fuse-ld=lld -B/usr/lib/llvm-16/bin")
