# CMake generated Testfile for 
# Source directory: /work/main/src/core/ident
# Build directory: /work/main/build-tsan/src/core/ident
# 
# This file includes the relevant testing commands required for 
# testing this directory and lists subdirectories to be tested as well.
add_test([=[ident_test]=] "/work/main/build-tsan/src/core/ident/ident_test")
set_tests_properties([=[ident_test]=] PROPERTIES  ENVIRONMENT "TW_TEST_SOURCE_DIR=/work/main" _BACKTRACE_TRIPLES "/work/main/cmake/Tw.cmake;45;add_test;/work/main/src/core/ident/CMakeLists.txt;2;tw_test;/work/main/src/core/ident/CMakeLists.txt;0;")
