# The -posix compilers carry std::mutex, which GoogleTest needs; everything is linked
# statically, so no libstdc++, libgcc or winpthread DLL has to travel with the program.
set(CMAKE_C_COMPILER ${BRANTLE_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${BRANTLE_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${BRANTLE_TRIPLE}-windres)
set(CMAKE_FIND_ROOT_PATH /usr/${BRANTLE_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
set(ZLIB_USE_STATIC_LIBS ON)  # libz.a, not the DLL import library
set(CMAKE_EXE_LINKER_FLAGS_RELEASE_INIT "-s")  # the shipped programs carry no symbol tables
