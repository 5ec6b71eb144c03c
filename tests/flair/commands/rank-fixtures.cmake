# Programs whose libraries are known, for sigscan --rank's end-to-end tables, into
# <build>/tests/flair/rank-fixtures/, each stripped and with the link map that says which
# archives the link took members from:
#   c-<tag>        elf/fixtures/program.c linked -static for each machine whose toolchain is found
#   zlib-x86_64    fixtures/rank_zlib.c linked -static with zlib (libz.a)
#   musl-x86_64    elf/fixtures/program.c linked -static with musl (x86_64-linux-musl-gcc)
#   rust-x86_64    fixtures/rank_hello.rs built by Debian's rustc (the standard library's rlibs)
# Only natively: the tables are read in the native run.
set(RANK_FIXTURES ${CMAKE_CURRENT_BINARY_DIR}/rank-fixtures)
set(rank_fixture_outputs)
set(rank_fixture_names)
if(NOT WIN32 AND NOT CMAKE_CROSSCOMPILING)
  file(MAKE_DIRECTORY ${RANK_FIXTURES})
  set(rank_sources ${CMAKE_CURRENT_LIST_DIR}/fixtures)
  set(rank_c ${CMAKE_CURRENT_LIST_DIR}/../objects/elf/fixtures/program.c)
  # rank_program(NAME STRIP COMMAND...): the command links NAME (its map beside it), STRIP strips it.
  function(rank_program name strip)
    set(out ${RANK_FIXTURES}/${name})
    add_custom_command(OUTPUT ${out} ${out}-stripped ${out}.map
      COMMAND ${ARGN}
      COMMAND ${strip} -o ${out}-stripped ${out}
      DEPENDS ${rank_c} ${rank_sources}/rank_zlib.c ${rank_sources}/rank_hello.rs VERBATIM)
    set(rank_fixture_outputs ${rank_fixture_outputs} ${out} PARENT_SCOPE)
    set(rank_fixture_names ${rank_fixture_names} ${name} PARENT_SCOPE)
  endfunction()
  foreach(pair x86_64:x86_64-linux-gnu i386:i686-linux-gnu aarch64:aarch64-linux-gnu armhf:arm-linux-gnueabihf
               mips:mips-linux-gnu mipsel:mipsel-linux-gnu powerpc:powerpc-linux-gnu)
    string(REPLACE ":" ";" pair ${pair})
    list(GET pair 0 tag)
    list(GET pair 1 triple)
    if(ELF_GCC_${tag} AND ELF_STRIP_${tag})
      rank_program(c-${tag} ${ELF_STRIP_${tag}}
        ${ELF_GCC_${tag}} -O1 -static ${rank_c} -o ${RANK_FIXTURES}/c-${tag} -Wl,-Map=${RANK_FIXTURES}/c-${tag}.map)
    endif()
  endforeach()
  if(ELF_GCC_x86_64 AND ELF_STRIP_x86_64 AND EXISTS /usr/include/zlib.h)
    rank_program(zlib-x86_64 ${ELF_STRIP_x86_64}
      ${ELF_GCC_x86_64} -O1 -static ${rank_sources}/rank_zlib.c -o ${RANK_FIXTURES}/zlib-x86_64 -lz
      -Wl,-Map=${RANK_FIXTURES}/zlib-x86_64.map)
  endif()
  find_program(RANK_MUSL_GCC x86_64-linux-musl-gcc)
  if(RANK_MUSL_GCC AND ELF_STRIP_x86_64)
    rank_program(musl-x86_64 ${ELF_STRIP_x86_64}
      ${RANK_MUSL_GCC} -O1 -static ${rank_c} -o ${RANK_FIXTURES}/musl-x86_64 -Wl,-Map=${RANK_FIXTURES}/musl-x86_64.map)
  endif()
  # Debian's rustc, whose standard library the shelf holds (not one from elsewhere on PATH).
  find_program(RANK_RUSTC rustc PATHS /usr/bin NO_DEFAULT_PATH)
  if(RANK_RUSTC AND ELF_STRIP_x86_64)
    rank_program(rust-x86_64 ${ELF_STRIP_x86_64}
      ${RANK_RUSTC} -O -C debuginfo=0 ${rank_sources}/rank_hello.rs -o ${RANK_FIXTURES}/rust-x86_64
      -C link-arg=-Wl,-Map=${RANK_FIXTURES}/rust-x86_64.map)
  endif()
endif()
add_custom_target(rank_fixtures DEPENDS ${rank_fixture_outputs})
