# Builds every target for the board's own instruction set: 32-bit ARM (ARMv7-A,
# hard-float EABI). Two settings make the host build behave like the board's
# compiler and core:
#   -fsigned-char           plain char is signed, as the board's compiler has it
#                           (gcc for ARM makes it unsigned unless told otherwise);
#   -mno-unaligned-access   the compiler never merges or splits accesses into
#                           unaligned word loads and stores, so a misaligned access
#                           can only come from our own code, where a strict core
#                           faults on it.
# The compiler is clang with the armhf target, over Debian's armhf multiarch C and
# C++ libraries and the ARM binutils: gcc's own ARM cross compiler cannot be
# installed beside g++-multilib, which the i386 build needs.
# The programs run on the host under qemu-arm, registered with the kernel's
# binfmt_misc so that a program started by another (qlnctl by a test, Dawnbell by
# the notification service) runs there too.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(CMAKE_C_COMPILER clang)
set(CMAKE_CXX_COMPILER clang++)
set(CMAKE_C_COMPILER_TARGET arm-linux-gnueabihf)
set(CMAKE_CXX_COMPILER_TARGET arm-linux-gnueabihf)
set(QLN_ARM_FLAGS "-march=armv7-a -mfpu=vfpv3-d16 -mfloat-abi=hard -fsigned-char -mno-unaligned-access")
set(CMAKE_C_FLAGS_INIT "${QLN_ARM_FLAGS}")
set(CMAKE_CXX_FLAGS_INIT "${QLN_ARM_FLAGS}")
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-arm)
# armhf multiarch libraries (zlib, X11) and pkg-config files
set(CMAKE_LIBRARY_ARCHITECTURE arm-linux-gnueabihf)
set(CMAKE_FIND_ROOT_PATH /usr/lib/arm-linux-gnueabihf /usr/arm-linux-gnueabihf /usr)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(ENV{PKG_CONFIG_LIBDIR} "/usr/lib/arm-linux-gnueabihf/pkgconfig:/usr/share/pkgconfig")
