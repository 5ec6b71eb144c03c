# Tests of the program readers, the signature matcher and sigscan.
brantle_add_test(flair_sigscan_tests
  SOURCES
    sigscan/rules_test.cpp
  LIBS flair)
target_include_directories(flair_sigscan_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/sigscan)
