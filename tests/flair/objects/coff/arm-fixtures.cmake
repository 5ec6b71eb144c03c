# ARM64 and Thumb-2 COFF fixture libraries, built here like the x86 ones in
# fixtures.cmake (whose tool look-ups and pcf_msvc_library this reuses), into
# <build>/tests/flair/pcf-fixtures/:
#   msvc-arm64.lib, msvc-arm.lib   clang for aarch64- / thumbv7-pc-windows-msvc + llvm-lib, from
#                                  fixtures/arm_layout.c and arm_functions.c, with the short
#                                  import members llvm-dlltool makes
set(pcf_arm_fixture_outputs)
if(PCF_CLANG AND PCF_LLVM_LIB AND PCF_LLVM_DLLTOOL)
  file(MAKE_DIRECTORY ${PCF_FIXTURES})

  # One section per function, as the Microsoft compilers lay out their code.
  pcf_msvc_library(msvc-arm64 aarch64-pc-windows-msvc arm64 arm_ pcf_arm_fixture_outputs -ffunction-sections)
  pcf_msvc_library(msvc-arm thumbv7-pc-windows-msvc arm arm_ pcf_arm_fixture_outputs -ffunction-sections)
endif()

add_custom_target(pcf_arm_fixtures ALL DEPENDS ${pcf_arm_fixture_outputs})
