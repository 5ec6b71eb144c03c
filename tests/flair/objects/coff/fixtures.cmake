# COFF fixture libraries, built here from the sources in fixtures/ with the host's tools, into
# <build>/tests/flair/pcf-fixtures/ (the tests run in <build>/tests/flair and open them there):
#   msvc-x86.lib, msvc-x64.lib      clang for the Microsoft targets + llvm-lib: Microsoft archive
#                                   format, with the short import members llvm-dlltool makes
#   mingw-i686.a, mingw-x86_64.a    mingw-w64 gcc + ar: GNU archive format
#   mingw-x86_64-bigobj.o           the layout object in the bigobj format
#   libimports-i686.a               a GNU import library, whose members hold real thunk code
#   lto-x86.lib                     clang -flto objects: LLVM bitcode members only, no machine code
#   lto-mixed-x86.lib               one bitcode member beside a member of machine code
#   guids-x86.lib                   data only (interface ids), no code
#   imports_msvc-x86.lib            (made for msvc-x86.lib) an import library alone
set(PCF_FIXTURE_SOURCES ${CMAKE_CURRENT_LIST_DIR}/fixtures)
set(PCF_FIXTURES ${CMAKE_CURRENT_BINARY_DIR}/pcf-fixtures)

find_program(PCF_CLANG clang)
find_program(PCF_LLVM_LIB llvm-lib)
find_program(PCF_LLVM_DLLTOOL llvm-dlltool)
find_program(PCF_MINGW32_GCC i686-w64-mingw32-gcc)
find_program(PCF_MINGW32_AR i686-w64-mingw32-ar)
find_program(PCF_MINGW32_DLLTOOL i686-w64-mingw32-dlltool)
find_program(PCF_MINGW64_GCC x86_64-w64-mingw32-gcc)
find_program(PCF_MINGW64_AR x86_64-w64-mingw32-ar)

# clang for a Microsoft target, then llvm-lib, into <PCF_FIXTURES>/TAG.lib: the objects of
# PREFIXlayout.c and PREFIXfunctions.c and the import members of PREFIXimports.def. The library is
# appended to the list named OUTPUTS; further arguments are compiler flags.
#   pcf_msvc_library(TAG TRIPLE DLLTOOL-MACHINE PREFIX OUTPUTS [FLAGS...])
function(pcf_msvc_library tag triple machine prefix outputs)
  set(objects)
  set(members)
  foreach(source ${prefix}layout ${prefix}functions)
    set(object ${PCF_FIXTURES}/${source}_${tag}.obj)
    add_custom_command(OUTPUT ${object}
      COMMAND ${PCF_CLANG} --target=${triple} -O1 ${ARGN} -c ${PCF_FIXTURE_SOURCES}/${source}.c -o ${object}
      DEPENDS ${PCF_FIXTURE_SOURCES}/${source}.c VERBATIM)
    list(APPEND objects ${object})
    list(APPEND members ${source}_${tag}.obj)
  endforeach()
  set(imports ${PCF_FIXTURES}/${prefix}imports_${tag}.lib)
  add_custom_command(OUTPUT ${imports}
    COMMAND ${PCF_LLVM_DLLTOOL} -m ${machine} -d ${PCF_FIXTURE_SOURCES}/${prefix}imports.def -l ${imports}
    DEPENDS ${PCF_FIXTURE_SOURCES}/${prefix}imports.def VERBATIM)
  # Member names are the file names given, so run where the objects are.
  set(library ${PCF_FIXTURES}/${tag}.lib)
  add_custom_command(OUTPUT ${library}
    COMMAND ${CMAKE_COMMAND} -E rm -f ${library}
    COMMAND ${PCF_LLVM_LIB} /out:${tag}.lib ${members} ${prefix}imports_${tag}.lib
    WORKING_DIRECTORY ${PCF_FIXTURES}
    DEPENDS ${objects} ${imports} VERBATIM)
  set(${outputs} ${${outputs}} ${library} PARENT_SCOPE)
endfunction()

set(pcf_fixture_outputs)
set(pcf_fixture_tools PCF_CLANG PCF_LLVM_LIB PCF_LLVM_DLLTOOL PCF_MINGW32_GCC PCF_MINGW32_AR PCF_MINGW32_DLLTOOL
    PCF_MINGW64_GCC PCF_MINGW64_AR)
set(pcf_fixture_tools_found ON)
foreach(tool ${pcf_fixture_tools})
  if(NOT ${tool})
    set(pcf_fixture_tools_found OFF)
    message(WARNING "${tool} not found: the pcf fixture tests will be skipped (scripts/setup.sh installs the tools)")
  endif()
endforeach()

if(pcf_fixture_tools_found)
  file(MAKE_DIRECTORY ${PCF_FIXTURES})

  # mingw-w64 gcc, then GNU ar: TAG GCC AR
  function(pcf_mingw_library tag gcc ar)
    set(objects)
    foreach(source layout functions)
      set(object ${PCF_FIXTURES}/${source}_${tag}.o)
      add_custom_command(OUTPUT ${object}
        COMMAND ${gcc} -O1 -c ${PCF_FIXTURE_SOURCES}/${source}.c -o ${object}
        DEPENDS ${PCF_FIXTURE_SOURCES}/${source}.c VERBATIM)
      list(APPEND objects ${object})
    endforeach()
    set(library ${PCF_FIXTURES}/${tag}.a)
    add_custom_command(OUTPUT ${library}
      COMMAND ${CMAKE_COMMAND} -E rm -f ${library}
      COMMAND ${ar} rcs ${tag}.a layout_${tag}.o functions_${tag}.o
      WORKING_DIRECTORY ${PCF_FIXTURES}
      DEPENDS ${objects} VERBATIM)
    set(pcf_fixture_outputs ${pcf_fixture_outputs} ${library} PARENT_SCOPE)
  endfunction()

  pcf_msvc_library(msvc-x86 i686-pc-windows-msvc i386 "" pcf_fixture_outputs)
  pcf_msvc_library(msvc-x64 x86_64-pc-windows-msvc i386:x86-64 "" pcf_fixture_outputs)
  pcf_mingw_library(mingw-i686 ${PCF_MINGW32_GCC} ${PCF_MINGW32_AR})
  pcf_mingw_library(mingw-x86_64 ${PCF_MINGW64_GCC} ${PCF_MINGW64_AR})

  add_custom_command(OUTPUT ${PCF_FIXTURES}/mingw-x86_64-bigobj.o
    COMMAND ${PCF_MINGW64_GCC} -O1 -Wa,-mbig-obj -c ${PCF_FIXTURE_SOURCES}/layout.c -o ${PCF_FIXTURES}/mingw-x86_64-bigobj.o
    DEPENDS ${PCF_FIXTURE_SOURCES}/layout.c VERBATIM)
  add_custom_command(OUTPUT ${PCF_FIXTURES}/libimports-i686.a
    COMMAND ${CMAKE_COMMAND} -E rm -f libimports-i686.a
    COMMAND ${PCF_MINGW32_DLLTOOL} -d ${PCF_FIXTURE_SOURCES}/imports.def -l libimports-i686.a
    WORKING_DIRECTORY ${PCF_FIXTURES}
    DEPENDS ${PCF_FIXTURE_SOURCES}/imports.def VERBATIM)
  list(APPEND pcf_fixture_outputs ${PCF_FIXTURES}/mingw-x86_64-bigobj.o ${PCF_FIXTURES}/libimports-i686.a)

  # Libraries without machine code, for reasons good and bad: link-time code generation leaves
  # LLVM bitcode in each object (the way cl /GL leaves its own intermediate code); a GUID library
  # holds data only.
  foreach(source functions layout)
    add_custom_command(OUTPUT ${PCF_FIXTURES}/${source}_lto.obj
      COMMAND ${PCF_CLANG} --target=i686-pc-windows-msvc -O1 -flto -c ${PCF_FIXTURE_SOURCES}/${source}.c
              -o ${PCF_FIXTURES}/${source}_lto.obj
      DEPENDS ${PCF_FIXTURE_SOURCES}/${source}.c VERBATIM)
  endforeach()
  add_custom_command(OUTPUT ${PCF_FIXTURES}/guids_msvc-x86.obj
    COMMAND ${PCF_CLANG} --target=i686-pc-windows-msvc -O1 -c ${PCF_FIXTURE_SOURCES}/guids.c -o ${PCF_FIXTURES}/guids_msvc-x86.obj
    DEPENDS ${PCF_FIXTURE_SOURCES}/guids.c VERBATIM)
  # pcf_llvm_lib(LIBRARY MEMBERS...): members are files in PCF_FIXTURES.
  function(pcf_llvm_lib library)
    set(inputs)
    foreach(member ${ARGN})
      list(APPEND inputs ${PCF_FIXTURES}/${member})
    endforeach()
    add_custom_command(OUTPUT ${PCF_FIXTURES}/${library}
      COMMAND ${CMAKE_COMMAND} -E rm -f ${library}
      COMMAND ${PCF_LLVM_LIB} /out:${library} ${ARGN}
      WORKING_DIRECTORY ${PCF_FIXTURES}
      DEPENDS ${inputs} VERBATIM)
  endfunction()
  pcf_llvm_lib(lto-x86.lib functions_lto.obj layout_lto.obj)
  pcf_llvm_lib(lto-mixed-x86.lib functions_lto.obj layout_msvc-x86.obj)
  pcf_llvm_lib(guids-x86.lib guids_msvc-x86.obj)
  list(APPEND pcf_fixture_outputs ${PCF_FIXTURES}/lto-x86.lib ${PCF_FIXTURES}/lto-mixed-x86.lib ${PCF_FIXTURES}/guids-x86.lib)
endif()

add_custom_target(pcf_fixtures ALL DEPENDS ${pcf_fixture_outputs})
