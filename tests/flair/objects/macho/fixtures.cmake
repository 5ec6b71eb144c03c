# Mach-O fixtures, built here with clang's Apple targets, llvm-ar, llvm-lipo and ld64.lld into
# <build>/tests/flair/macho-fixtures/ (scripts/setup.sh installs the tools):
#   rules-<machine>.o          fixtures/rules_<machine>.s (x86_64, arm64, i386, armv7): instructions
#                              with known relocations and hints, for the rule tables
#   rules-<machine>, .map      x86_64 and arm64: that object linked (ld64.lld 16 applies the arm64
#                              hints), with the linker's map; i386 and ARM cannot be linked here
#   layout.o, whole-section.o  fixtures/layout_x86_64.s (atoms), whole_section_x86_64.s (no atoms)
#   modules-<tag>.a            fixtures/modules.c for x86_64, arm64 (macOS and iOS), arm64e, armv7
#                              and i386, each alone in a BSD archive (llvm-ar)
#   modules-universal.a        a universal file of five of them (llvm-lipo)
#   lto.a, lto-mixed.a         modules.c as bitcode (-flto) alone, and beside the arm64 object
#   program-<arch>[-stripped]  fixtures/program.c linked for x86_64 and arm64, and stripped;
#   program-universal[-stripped], libprogram-x86_64.dylib, program-x86_64.bundle
#   corpus-<name>[-stripped], corpus-<name>.map
#                              programs linked from the real libraries of
#                              ../shared/fixtures/macho-corpus (where it is present): a main
#                              (keepmain.cmake) keeps every other external function of the library,
#                              so that -dead_strip keeps or drops each function as in a real program
set(MACHO_FIXTURE_SOURCES ${CMAKE_CURRENT_LIST_DIR}/fixtures)
set(MACHO_FIXTURES ${CMAKE_CURRENT_BINARY_DIR}/macho-fixtures)
file(MAKE_DIRECTORY ${MACHO_FIXTURES})

find_program(MACHO_CLANG clang)
find_program(MACHO_LLVM_AR llvm-ar)
find_program(MACHO_LLVM_NM llvm-nm)
find_program(MACHO_LLVM_STRIP llvm-strip)
find_program(MACHO_LIPO NAMES llvm-lipo-14 llvm-lipo)
find_program(MACHO_LD64 ld64.lld-16)
find_program(MACHO_LD64_14 ld64.lld-14)

set(macho_fixture_outputs)
if(NOT MACHO_CLANG OR NOT MACHO_LLVM_AR OR NOT MACHO_LLVM_NM OR NOT MACHO_LLVM_STRIP OR NOT MACHO_LIPO OR NOT MACHO_LD64)
  message(WARNING "clang, llvm-ar, llvm-nm, llvm-strip, llvm-lipo or ld64.lld-16 not found: the Mach-O fixture tests will be "
                  "skipped (scripts/setup.sh installs them)")
  add_custom_target(macho_fixtures)
  return()
endif()

# macho_link(OUTPUT ARCH PLATFORM MINIMUM LINKER INPUTS... [FLAGS...]): OUTPUT, OUTPUT-stripped and
# OUTPUT.map, dead-stripped as a real program is
function(macho_link output arch platform minimum linker)
  cmake_parse_arguments(L "" "" "INPUTS;FLAGS" ${ARGN})
  add_custom_command(OUTPUT ${output} ${output}-stripped ${output}.map
    COMMAND ${linker} -arch ${arch} -platform_version ${platform} ${minimum} ${minimum} -undefined dynamic_lookup
            -dead_strip ${L_FLAGS} -map ${output}.map ${L_INPUTS} -o ${output}
    COMMAND ${MACHO_LLVM_STRIP} -o ${output}-stripped ${output}
    DEPENDS ${L_INPUTS} VERBATIM)
  set(macho_fixture_outputs ${macho_fixture_outputs} ${output} PARENT_SCOPE)
endfunction()

# The rule tables' objects, and the two machines lld links.
foreach(target "x86_64|x86_64-apple-macos10.15" "arm64|arm64-apple-macos11" "i386|i386-apple-macos10.12"
               "armv7|armv7-apple-ios9.0")
  string(REPLACE "|" ";" target "${target}")
  list(GET target 0 machine)
  list(GET target 1 triple)
  set(object ${MACHO_FIXTURES}/rules-${machine}.o)
  add_custom_command(OUTPUT ${object}
    COMMAND ${MACHO_CLANG} -target ${triple} -c ${MACHO_FIXTURE_SOURCES}/rules_${machine}.s -o ${object}
    DEPENDS ${MACHO_FIXTURE_SOURCES}/rules_${machine}.s VERBATIM)
  list(APPEND macho_fixture_outputs ${object})
endforeach()
# Linked without -dead_strip, so that every case is kept.
foreach(machine x86_64 arm64)
  set(minimum 10.15)
  if(machine STREQUAL "arm64")
    set(minimum 11.0)
  endif()
  add_custom_command(OUTPUT ${MACHO_FIXTURES}/rules-${machine} ${MACHO_FIXTURES}/rules-${machine}.map
    COMMAND ${MACHO_LD64} -arch ${machine} -platform_version macos ${minimum} ${minimum} -undefined dynamic_lookup
            -map ${MACHO_FIXTURES}/rules-${machine}.map ${MACHO_FIXTURES}/rules-${machine}.o -o ${MACHO_FIXTURES}/rules-${machine}
    DEPENDS ${MACHO_FIXTURES}/rules-${machine}.o VERBATIM)
  list(APPEND macho_fixture_outputs ${MACHO_FIXTURES}/rules-${machine})
endforeach()

foreach(source layout_x86_64 whole_section_x86_64)
  string(REPLACE "_x86_64" "" name ${source})
  string(REPLACE "_" "-" name ${name})
  add_custom_command(OUTPUT ${MACHO_FIXTURES}/${name}.o
    COMMAND ${MACHO_CLANG} -target x86_64-apple-macos10.15 -c ${MACHO_FIXTURE_SOURCES}/${source}.s -o ${MACHO_FIXTURES}/${name}.o
    DEPENDS ${MACHO_FIXTURE_SOURCES}/${source}.s VERBATIM)
  list(APPEND macho_fixture_outputs ${MACHO_FIXTURES}/${name}.o)
endforeach()

# modules.c for each machine, one BSD archive each, and a universal file of five.
set(macho_universal_parts)
foreach(target "x86_64|x86_64-apple-macos10.15" "arm64|arm64-apple-macos11" "arm64-ios|arm64-apple-ios12.0"
               "arm64e|arm64e-apple-ios14.0" "armv7|armv7-apple-ios9.0" "i386|i386-apple-macos10.12")
  string(REPLACE "|" ";" target "${target}")
  list(GET target 0 tag)
  list(GET target 1 triple)
  set(object ${MACHO_FIXTURES}/modules-${tag}.o)
  set(archive ${MACHO_FIXTURES}/modules-${tag}.a)
  add_custom_command(OUTPUT ${archive}
    COMMAND ${MACHO_CLANG} -target ${triple} -O2 -c ${MACHO_FIXTURE_SOURCES}/modules.c -o ${object}
    COMMAND ${CMAKE_COMMAND} -E rm -f ${archive}
    COMMAND ${MACHO_LLVM_AR} rcs ${archive} ${object}
    DEPENDS ${MACHO_FIXTURE_SOURCES}/modules.c VERBATIM)
  list(APPEND macho_fixture_outputs ${archive})
  if(NOT tag STREQUAL "arm64")
    list(APPEND macho_universal_parts ${archive})
  endif()
endforeach()
# Link-time code: bitcode objects (clang -flto) alone, and beside an object of machine code.
add_custom_command(OUTPUT ${MACHO_FIXTURES}/lto.a ${MACHO_FIXTURES}/lto-mixed.a
  COMMAND ${MACHO_CLANG} -target arm64-apple-ios12.0 -O2 -flto -c ${MACHO_FIXTURE_SOURCES}/modules.c -o ${MACHO_FIXTURES}/lto.o
  COMMAND ${CMAKE_COMMAND} -E rm -f ${MACHO_FIXTURES}/lto.a ${MACHO_FIXTURES}/lto-mixed.a
  COMMAND ${MACHO_LLVM_AR} rcs ${MACHO_FIXTURES}/lto.a ${MACHO_FIXTURES}/lto.o
  COMMAND ${MACHO_LLVM_AR} rcs ${MACHO_FIXTURES}/lto-mixed.a ${MACHO_FIXTURES}/lto.o ${MACHO_FIXTURES}/modules-arm64-ios.o
  DEPENDS ${MACHO_FIXTURE_SOURCES}/modules.c ${MACHO_FIXTURES}/modules-arm64-ios.a VERBATIM)
list(APPEND macho_fixture_outputs ${MACHO_FIXTURES}/lto.a)

add_custom_command(OUTPUT ${MACHO_FIXTURES}/modules-universal.a
  COMMAND ${MACHO_LIPO} -create ${macho_universal_parts} -output ${MACHO_FIXTURES}/modules-universal.a
  DEPENDS ${macho_universal_parts} VERBATIM)
list(APPEND macho_fixture_outputs ${MACHO_FIXTURES}/modules-universal.a)

# Programs for the program reader: an executable per machine, a universal one, a dylib, a bundle.
foreach(target "x86_64|x86_64-apple-macos10.15|10.15" "arm64|arm64-apple-macos11|11.0")
  string(REPLACE "|" ";" target "${target}")
  list(GET target 0 machine)
  list(GET target 1 triple)
  list(GET target 2 minimum)
  set(object ${MACHO_FIXTURES}/program-${machine}.o)
  add_custom_command(OUTPUT ${object}
    COMMAND ${MACHO_CLANG} -target ${triple} -O1 -c ${MACHO_FIXTURE_SOURCES}/program.c -o ${object}
    DEPENDS ${MACHO_FIXTURE_SOURCES}/program.c VERBATIM)
  macho_link(${MACHO_FIXTURES}/program-${machine} ${machine} macos ${minimum} ${MACHO_LD64} INPUTS ${object})
endforeach()
add_custom_command(OUTPUT ${MACHO_FIXTURES}/program-universal ${MACHO_FIXTURES}/program-universal-stripped
  COMMAND ${MACHO_LIPO} -create ${MACHO_FIXTURES}/program-x86_64 ${MACHO_FIXTURES}/program-arm64
          -output ${MACHO_FIXTURES}/program-universal
  COMMAND ${MACHO_LIPO} -create ${MACHO_FIXTURES}/program-x86_64-stripped ${MACHO_FIXTURES}/program-arm64-stripped
          -output ${MACHO_FIXTURES}/program-universal-stripped
  DEPENDS ${MACHO_FIXTURES}/program-x86_64 ${MACHO_FIXTURES}/program-arm64 VERBATIM)
add_custom_command(OUTPUT ${MACHO_FIXTURES}/libprogram-x86_64.dylib ${MACHO_FIXTURES}/program-x86_64.bundle
  COMMAND ${MACHO_LD64} -arch x86_64 -platform_version macos 10.15 10.15 -undefined dynamic_lookup -dylib
          ${MACHO_FIXTURES}/program-x86_64.o -o ${MACHO_FIXTURES}/libprogram-x86_64.dylib
  COMMAND ${MACHO_LD64} -arch x86_64 -platform_version macos 10.15 10.15 -undefined dynamic_lookup -bundle
          ${MACHO_FIXTURES}/program-x86_64.o -o ${MACHO_FIXTURES}/program-x86_64.bundle
  DEPENDS ${MACHO_FIXTURES}/program-x86_64.o VERBATIM)
list(APPEND macho_fixture_outputs ${MACHO_FIXTURES}/program-universal ${MACHO_FIXTURES}/libprogram-x86_64.dylib)

# Programs linked from the real libraries. Each row: name, library (in the corpus folder), -arch,
# clang target, -platform_version platform and minimum, the linker (lld 16 crashes on the arm64
# slice of GLFW, whose Objective-C stubs are newer; lld 14 links it, without applying hints).
set(MACHO_CORPUS ${PROJECT_SOURCE_DIR}/../shared/fixtures/macho-corpus)
set(macho_corpus_programs
  "zlib-x86_64|cocos2d__cocos2d-x-3rd-party-libs-bin/mac/x86-64/libs/libz.a|x86_64|x86_64-apple-macos10.15|macos|10.15|16"
  "luajit-x86_64|cocos2d__cocos2d-x-3rd-party-libs-bin/lua/luajit/prebuilt/ios/libluajit.a|x86_64|x86_64-apple-ios12.0-simulator|ios-simulator|12.0|16"
  "luajit-arm64|cocos2d__cocos2d-x-3rd-party-libs-bin/lua/luajit/prebuilt/ios/libluajit.a|arm64|arm64-apple-ios12.0|ios|12.0|16"
  "choma-arm64|opa334__TrollStore/Exploits/fastPathSign/src/external/lib/libchoma.a|arm64|arm64-apple-macos11|macos|14.0|16"
  "box2d-x86_64|cocos2d__cocos2d-x-3rd-party-libs-bin/Box2D/prebuilt/ios/libbox2d.a|x86_64|x86_64-apple-ios12.0-simulator|ios-simulator|12.0|16"
  "box2d-arm64|cocos2d__cocos2d-x-3rd-party-libs-bin/Box2D/prebuilt/ios/libbox2d.a|arm64|arm64-apple-ios12.0|ios|12.0|16"
  "poco-x86_64|mazbox__of64/libs/poco/lib/osx/PocoFoundation.a|x86_64|x86_64-apple-macos10.15|macos|10.15|16"
  "glfw-x86_64|wagnerks__StelForge/lib/glfw/lib-universal/libglfw3.a|x86_64|x86_64-apple-macos10.15|macos|10.15|16"
  "glfw-arm64|wagnerks__StelForge/lib/glfw/lib-universal/libglfw3.a|arm64|arm64-apple-macos11|macos|11.0|14"
  "openssl-arm64|kim-company__openssl-ios-static/static_builds/openssl-1.1.1k/arm64/lib/libssl.a|arm64|arm64-apple-ios12.0|ios|12.0|16"
  "swift-arm64|fanlilinSaber__xcframework_study/StaticLibrary/XCFramework/StaticLibrary.xcframework/ios-arm64/libStaticLibrary.a|arm64|arm64-apple-ios12.0|ios|16.0|16"
  "fragmentzip-arm64|opa334__Dopamine/Application/Dopamine/Dependencies/libfragmentzip.a|arm64|arm64-apple-ios12.0|ios|15.2|16")
if(EXISTS ${MACHO_CORPUS}/INDEX.tsv)
  foreach(row ${macho_corpus_programs})
    string(REPLACE "|" ";" row "${row}")
    list(GET row 0 name)
    list(GET row 1 library)
    list(GET row 2 arch)
    list(GET row 3 triple)
    list(GET row 4 platform)
    list(GET row 5 minimum)
    list(GET row 6 version)
    set(linker ${MACHO_LD64})
    set(flags -ignore_auto_link)   # Swift objects ask for the Swift runtime by name
    if(version STREQUAL "14")
      set(flags)
      if(NOT MACHO_LD64_14)
        continue()
      endif()
      set(linker ${MACHO_LD64_14})
    endif()
    set(main ${MACHO_FIXTURES}/corpus-${name}-main)
    add_custom_command(OUTPUT ${main}.o
      COMMAND ${CMAKE_COMMAND} -DNM=${MACHO_LLVM_NM} -DLIBRARY=${MACHO_CORPUS}/${library} -DARCH=${arch} -DOUTPUT=${main}.c
              -P ${CMAKE_CURRENT_LIST_DIR}/keepmain.cmake
      COMMAND ${MACHO_CLANG} -target ${triple} -c ${main}.c -o ${main}.o
      DEPENDS ${MACHO_CORPUS}/${library} ${CMAKE_CURRENT_LIST_DIR}/keepmain.cmake VERBATIM)
    macho_link(${MACHO_FIXTURES}/corpus-${name} ${arch} ${platform} ${minimum} ${linker}
               INPUTS ${main}.o ${MACHO_CORPUS}/${library} FLAGS ${flags})
  endforeach()
endif()

add_custom_target(macho_fixtures ALL DEPENDS ${macho_fixture_outputs})
