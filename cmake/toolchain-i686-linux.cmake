# 32-bit x86 Linux: our portable tools and their tests built as 32-bit programs, as the shipped
# Windows tools are, so that a size or offset that does not fit 32 bits fails a test here. The
# programs run under qemu-i386-static (user-mode emulation, started directly: binfmt_misc may be
# missing). They are linked statically, so no i386 loader or library has to be installed.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR i686)
set(CMAKE_C_COMPILER i686-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER i686-linux-gnu-g++)
set(CMAKE_FIND_ROOT_PATH /usr/i686-linux-gnu)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")

find_program(BRANTLE_QEMU_I386 qemu-i386-static REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR ${BRANTLE_QEMU_I386})

# zlib for i386 from Debian's lib32z1-dev (an amd64 package: /usr/lib32/libz.a), so that no i386
# package (and with them none of Wine's 32-bit ones) is ever needed. Its headers are zlib1g-dev's,
# the same for every machine; they are copied into a folder of their own, since /usr/include on
# the include path would put the host's C library headers before the cross compiler's.
set(BRANTLE_ZLIB32_HEADERS ${CMAKE_BINARY_DIR}/zlib32-include)
file(COPY /usr/include/zlib.h /usr/include/zconf.h DESTINATION ${BRANTLE_ZLIB32_HEADERS})
set(ZLIB_INCLUDE_DIR ${BRANTLE_ZLIB32_HEADERS} CACHE PATH "zlib.h for the i686 build" FORCE)
set(ZLIB_LIBRARY /usr/lib32/libz.a CACHE FILEPATH "zlib for the i686 build" FORCE)
