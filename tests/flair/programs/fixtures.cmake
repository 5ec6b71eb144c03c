# Programs for the program readers, the matcher and sigscan, built here at build time into <build>/tests/flair/sigscan-fixtures/ (the tests
# run in <build>/tests/flair and open them there), each as NAME-symbols.exe / NAME-symbols (with
# its symbol table: the truth) and NAME.exe / NAME (the same file stripped):
#   msvc-x86, msvc-x64        sigscan/fixtures/uselib.c linked by lld-link with the pcf fixture
#                             library of that name (coff.cmake), no C runtime
#   mingw-i686, mingw-x86_64  the same program linked by the mingw-w64 gcc with its runtime
#   elf-<triple>-static       sigscan/fixtures/elfdemo.c, static, for the host and each cross
#                             compiler installed (i686, aarch64, arm, mips, mipsel, powerpc)
#   elf-x86_64-dynamic, libelfdemo-x86_64.so   the host's dynamic program and shared object
set(SIGSCAN_FIXTURE_SOURCES ${CMAKE_CURRENT_LIST_DIR}/fixtures)
set(SIGSCAN_FIXTURES ${CMAKE_CURRENT_BINARY_DIR}/sigscan-fixtures)
file(MAKE_DIRECTORY ${SIGSCAN_FIXTURES})
set(sigscan_fixture_outputs)

find_program(SIGSCAN_LLD_LINK lld-link)
find_program(SIGSCAN_LLVM_STRIP llvm-strip)
find_program(SIGSCAN_MINGW32_STRIP i686-w64-mingw32-strip)
find_program(SIGSCAN_MINGW64_STRIP x86_64-w64-mingw32-strip)

if(pcf_fixture_tools_found AND SIGSCAN_LLD_LINK AND SIGSCAN_LLVM_STRIP AND SIGSCAN_MINGW32_STRIP AND
   SIGSCAN_MINGW64_STRIP)
  # sigscan_pe_program(TAG LIBRARY COMPILE-COMMAND... LINK LINK-COMMAND... STRIP STRIP-PROGRAM)
  function(sigscan_pe_program tag library)
    cmake_parse_arguments(P "" "STRIP" "COMPILE;LINK" ${ARGN})
    set(object ${SIGSCAN_FIXTURES}/uselib_${tag}.o)
    add_custom_command(OUTPUT ${object}
      COMMAND ${P_COMPILE} -O1 -c ${SIGSCAN_FIXTURE_SOURCES}/uselib.c -o ${object}
      DEPENDS ${SIGSCAN_FIXTURE_SOURCES}/uselib.c VERBATIM)
    add_custom_command(OUTPUT ${SIGSCAN_FIXTURES}/${tag}.exe
      COMMAND ${P_LINK}
      COMMAND ${P_STRIP} -o ${tag}.exe ${tag}-symbols.exe
      WORKING_DIRECTORY ${SIGSCAN_FIXTURES}
      DEPENDS ${object} ${library} VERBATIM)
    set(sigscan_fixture_outputs ${sigscan_fixture_outputs} ${SIGSCAN_FIXTURES}/${tag}.exe PARENT_SCOPE)
  endfunction()

  # The Microsoft linker's way: no runtime; /debug:symtab keeps a COFF symbol table, /opt:noicf
  # keeps identical functions apart as a build without symbols would not.
  foreach(target "msvc-x86|i686-pc-windows-msvc" "msvc-x64|x86_64-pc-windows-msvc")
    string(REPLACE "|" ";" target "${target}")
    list(GET target 0 tag)
    list(GET target 1 triple)
    sigscan_pe_program(${tag} ${PCF_FIXTURES}/${tag}.lib
      COMPILE ${PCF_CLANG} --target=${triple}
      LINK ${SIGSCAN_LLD_LINK} /nologo /entry:program_main /nodefaultlib /subsystem:console /debug:symtab
           /opt:noicf uselib_${tag}.o ${PCF_FIXTURES}/${tag}.lib /out:${tag}-symbols.exe
      STRIP ${SIGSCAN_LLVM_STRIP})
  endforeach()
  # mingw-w64 with its runtime. The layout code holds 32-bit absolute fields, so the 64-bit image
  # is placed below 4 GiB.
  sigscan_pe_program(mingw-i686 ${PCF_FIXTURES}/mingw-i686.a
    COMPILE ${PCF_MINGW32_GCC}
    LINK ${PCF_MINGW32_GCC} uselib_mingw-i686.o ${PCF_FIXTURES}/mingw-i686.a -o mingw-i686-symbols.exe
    STRIP ${SIGSCAN_MINGW32_STRIP})
  sigscan_pe_program(mingw-x86_64 ${PCF_FIXTURES}/mingw-x86_64.a
    COMPILE ${PCF_MINGW64_GCC}
    LINK ${PCF_MINGW64_GCC} uselib_mingw-x86_64.o ${PCF_FIXTURES}/mingw-x86_64.a -Wl,--image-base=0x10000000
         -o mingw-x86_64-symbols.exe
    STRIP ${SIGSCAN_MINGW64_STRIP})
else()
  message(WARNING "lld-link, llvm-strip or the mingw-w64 tools not found: the sigscan end-to-end tests will be skipped")
endif()

# ELF programs: the host's compiler, and each cross compiler that is installed.
# sigscan_elf_program(NAME GCC STRIP FLAGS...)
function(sigscan_elf_program name gcc strip)
  add_custom_command(OUTPUT ${SIGSCAN_FIXTURES}/${name}
    COMMAND ${gcc} -O1 ${ARGN} ${SIGSCAN_FIXTURE_SOURCES}/elfdemo.c -o ${name}-symbols
    COMMAND ${strip} -o ${name} ${name}-symbols
    WORKING_DIRECTORY ${SIGSCAN_FIXTURES}
    DEPENDS ${SIGSCAN_FIXTURE_SOURCES}/elfdemo.c VERBATIM)
  set(sigscan_fixture_outputs ${sigscan_fixture_outputs} ${SIGSCAN_FIXTURES}/${name} PARENT_SCOPE)
endfunction()

if(CMAKE_HOST_SYSTEM_NAME STREQUAL "Linux" AND CMAKE_HOST_SYSTEM_PROCESSOR STREQUAL "x86_64")
  find_program(SIGSCAN_HOST_GCC NAMES x86_64-linux-gnu-gcc gcc)
  find_program(SIGSCAN_HOST_STRIP NAMES x86_64-linux-gnu-strip strip)
  if(SIGSCAN_HOST_GCC AND SIGSCAN_HOST_STRIP)
    sigscan_elf_program(elf-x86_64-linux-gnu-static ${SIGSCAN_HOST_GCC} ${SIGSCAN_HOST_STRIP} -static)
    sigscan_elf_program(elf-x86_64-dynamic ${SIGSCAN_HOST_GCC} ${SIGSCAN_HOST_STRIP})
    sigscan_elf_program(libelfdemo-x86_64.so ${SIGSCAN_HOST_GCC} ${SIGSCAN_HOST_STRIP} -shared -fPIC -DDEMO_LIBRARY)
  endif()
endif()
foreach(triple i686-linux-gnu aarch64-linux-gnu arm-linux-gnueabihf mips-linux-gnu mipsel-linux-gnu powerpc-linux-gnu)
  find_program(SIGSCAN_GCC_${triple} ${triple}-gcc)
  find_program(SIGSCAN_STRIP_${triple} ${triple}-strip)
  if(SIGSCAN_GCC_${triple} AND SIGSCAN_STRIP_${triple})
    sigscan_elf_program(elf-${triple}-static ${SIGSCAN_GCC_${triple}} ${SIGSCAN_STRIP_${triple}} -static)
  endif()
endforeach()

add_custom_target(sigscan_fixtures ALL DEPENDS ${sigscan_fixture_outputs})
