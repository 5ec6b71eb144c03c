# Tests of the ELF reader, its relocation rules and pcf on real C libraries.
#
# Fixtures are built here with Debian's cross toolchains (scripts/setup.sh installs them), into
# <build>/tests/flair/elf-fixtures/, for each machine whose compiler is found:
#   program-<tag>, program-<tag>-stripped   elf/fixtures/program.c linked -static, and stripped
#   rules-<tag>.o, rules-<tag>              elf/fixtures/rules_<tag>.s (mipsel: rules_mips.s) assembled (instructions with
#                                           known relocations for the rule tables) and linked -static
#   rules-mixed.a                           every machine's rules-<tag>.o in one archive
# A machine without its toolchain builds nothing; its tests skip and say what is missing.
set(ELF_FIXTURE_SOURCES ${CMAKE_CURRENT_LIST_DIR}/fixtures)
set(ELF_FIXTURES ${CMAKE_CURRENT_BINARY_DIR}/elf-fixtures)
file(MAKE_DIRECTORY ${ELF_FIXTURES})

set(elf_fixture_outputs)
# tag and triple of each machine
set(elf_machines
  x86_64 x86_64-linux-gnu
  i386 i686-linux-gnu
  aarch64 aarch64-linux-gnu
  armhf arm-linux-gnueabihf
  mips mips-linux-gnu
  mipsel mipsel-linux-gnu
  powerpc powerpc-linux-gnu)
list(LENGTH elf_machines elf_machine_words)
math(EXPR elf_last "${elf_machine_words} - 1")
foreach(i RANGE 0 ${elf_last} 2)
  math(EXPR j "${i} + 1")
  list(GET elf_machines ${i} tag)
  list(GET elf_machines ${j} triple)
  find_program(ELF_GCC_${tag} ${triple}-gcc)
  find_program(ELF_STRIP_${tag} ${triple}-strip)
  find_program(ELF_AS_${tag} ${triple}-as)
  if(NOT ELF_GCC_${tag} OR NOT ELF_STRIP_${tag} OR NOT ELF_AS_${tag})
    message(STATUS "${triple} toolchain not found: its ELF tests will be skipped (scripts/setup.sh installs it)")
    continue()
  endif()
  set(program ${ELF_FIXTURES}/program-${tag})
  # The tests compare the program with the libc.a it came from: an updated C library relinks it.
  execute_process(COMMAND ${ELF_GCC_${tag}} -print-file-name=libc.a OUTPUT_VARIABLE libc OUTPUT_STRIP_TRAILING_WHITESPACE)
  set(libc_dependency)
  if(IS_ABSOLUTE "${libc}" AND EXISTS "${libc}")
    set(libc_dependency ${libc})
  endif()
  add_custom_command(OUTPUT ${program} ${program}-stripped
    COMMAND ${ELF_GCC_${tag}} -O1 -static ${ELF_FIXTURE_SOURCES}/program.c -o ${program}
    COMMAND ${ELF_STRIP_${tag}} -o ${program}-stripped ${program}
    DEPENDS ${ELF_FIXTURE_SOURCES}/program.c ${libc_dependency} VERBATIM)
  list(APPEND elf_fixture_outputs ${program} ${program}-stripped)
  # One MIPS source serves both byte orders.
  string(REPLACE "mipsel" "mips" rules_source ${ELF_FIXTURE_SOURCES}/rules_${tag}.s)
  if(EXISTS ${rules_source})
    set(rules ${ELF_FIXTURES}/rules-${tag})
    add_custom_command(OUTPUT ${rules}.o ${rules}
      COMMAND ${ELF_AS_${tag}} ${rules_source} -o ${rules}.o
      COMMAND ${ELF_GCC_${tag}} -static ${rules}.o -o ${rules}
      DEPENDS ${rules_source} VERBATIM)
    list(APPEND elf_fixture_outputs ${rules}.o ${rules})
  endif()
endforeach()

# All machines' hand-built objects in one GNU archive, as pcf must take a library of several.
find_program(ELF_AR ar)
set(elf_rule_objects ${elf_fixture_outputs})
list(FILTER elf_rule_objects INCLUDE REGEX "rules-.*\\.o$")
if(ELF_AR AND elf_rule_objects)
  set(mixed ${ELF_FIXTURES}/rules-mixed.a)
  add_custom_command(OUTPUT ${mixed}
    COMMAND ${CMAKE_COMMAND} -E rm -f ${mixed}
    COMMAND ${ELF_AR} rcs ${mixed} ${elf_rule_objects}
    DEPENDS ${elf_rule_objects} VERBATIM)
  list(APPEND elf_fixture_outputs ${mixed})
endif()

add_custom_target(elf_fixtures ALL DEPENDS ${elf_fixture_outputs})
