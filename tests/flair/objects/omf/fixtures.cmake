# Tests of the OMF reader: objects that nasm writes (-f obj), 16- and 32-bit, with a fixup of each
# kind it emits, into <build>/tests/flair/omf-fixtures/ (scripts/setup.sh installs nasm). The
# record forms nasm does not write are built in the tests by omftestsupport.h. Without nasm
# nothing is built here and the tests that need these objects skip and say so.
set(OMF_FIXTURE_SOURCES ${CMAKE_CURRENT_LIST_DIR}/fixtures)
set(OMF_FIXTURES ${CMAKE_CURRENT_BINARY_DIR}/omf-fixtures)
file(MAKE_DIRECTORY ${OMF_FIXTURES})

find_program(OMF_NASM nasm)
set(omf_fixture_outputs)
if(OMF_NASM)
  foreach(name calls16 calls32)
    add_custom_command(OUTPUT ${OMF_FIXTURES}/${name}.obj
      COMMAND ${OMF_NASM} -f obj ${OMF_FIXTURE_SOURCES}/${name}.asm -o ${OMF_FIXTURES}/${name}.obj
      DEPENDS ${OMF_FIXTURE_SOURCES}/${name}.asm VERBATIM)
    list(APPEND omf_fixture_outputs ${OMF_FIXTURES}/${name}.obj)
  endforeach()
else()
  message(STATUS "nasm not found: the OMF tests of its objects will be skipped (scripts/setup.sh installs it)")
endif()
add_custom_target(omf_fixtures ALL DEPENDS ${omf_fixture_outputs})
