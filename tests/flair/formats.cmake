# Tests of the .pat/.sig/.exc formats, the signature builder, sigmake and sigdump. Tests that
# compare with the real FLIRT files find them beside the project (../shared/fixtures/flirt)
# and skip when they are absent.
brantle_add_test(flair_formats_test
  SOURCES
    sigmake/encoding_test.cpp
    sigmake/pat_test.cpp
    sigmake/sig_test.cpp
    sigmake/exc_test.cpp
    sigmake/build_test.cpp
    sigmake/realfiles_test.cpp
    sigmake/sigmake_test.cpp
  LIBS flair)
target_include_directories(flair_formats_test PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/sigmake)
target_compile_definitions(flair_formats_test PRIVATE SIGMAKE_EXE="$<TARGET_FILE:sigmake>")
add_dependencies(flair_formats_test sigmake)
