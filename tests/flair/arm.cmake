# pcf on ARM64 and Thumb-2 code. Fixture libraries are built here, like the x86 ones in
# coff.cmake (whose tool look-ups this reuses), into <build>/tests/flair/pcf-fixtures/:
#   msvc-arm64.lib, msvc-arm.lib   clang for aarch64- / thumbv7-pc-windows-msvc + llvm-lib, from
#                                  pcf/fixtures/arm_layout.c and arm_functions.c, with the short
#                                  import members llvm-dlltool makes
set(pcf_arm_fixture_outputs)
if(PCF_CLANG AND PCF_LLVM_LIB AND PCF_LLVM_DLLTOOL)
  file(MAKE_DIRECTORY ${PCF_FIXTURES})

  # TAG TRIPLE DLLTOOL-MACHINE
  function(pcf_arm_library tag triple machine)
    set(objects)
    foreach(source arm_layout arm_functions)
      set(object ${PCF_FIXTURES}/${source}_${tag}.obj)
      # One section per function, as the Microsoft compilers lay out their code.
      add_custom_command(OUTPUT ${object}
        COMMAND ${PCF_CLANG} --target=${triple} -O1 -ffunction-sections -c ${PCF_FIXTURE_SOURCES}/${source}.c -o ${object}
        DEPENDS ${PCF_FIXTURE_SOURCES}/${source}.c VERBATIM)
      list(APPEND objects ${object})
    endforeach()
    set(imports ${PCF_FIXTURES}/arm_imports_${tag}.lib)
    add_custom_command(OUTPUT ${imports}
      COMMAND ${PCF_LLVM_DLLTOOL} -m ${machine} -d ${PCF_FIXTURE_SOURCES}/arm_imports.def -l ${imports}
      DEPENDS ${PCF_FIXTURE_SOURCES}/arm_imports.def VERBATIM)
    set(library ${PCF_FIXTURES}/${tag}.lib)
    add_custom_command(OUTPUT ${library}
      COMMAND ${CMAKE_COMMAND} -E rm -f ${library}
      COMMAND ${PCF_LLVM_LIB} /out:${tag}.lib arm_layout_${tag}.obj arm_functions_${tag}.obj arm_imports_${tag}.lib
      WORKING_DIRECTORY ${PCF_FIXTURES}
      DEPENDS ${objects} ${imports} VERBATIM)
    set(pcf_arm_fixture_outputs ${pcf_arm_fixture_outputs} ${library} PARENT_SCOPE)
  endfunction()

  pcf_arm_library(msvc-arm64 aarch64-pc-windows-msvc arm64)
  pcf_arm_library(msvc-arm thumbv7-pc-windows-msvc arm)
endif()

add_custom_target(pcf_arm_fixtures ALL DEPENDS ${pcf_arm_fixture_outputs})

brantle_add_test(flair_pcf_arm_tests SOURCES pcf/arm_test.cpp LIBS flair)
add_dependencies(flair_pcf_arm_tests pcf_arm_fixtures)
