# CMake generated Testfile for 
# Source directory: /work/main/src/core/sync
# Build directory: /work/main/build-tsan/src/core/sync
# 
# This file includes the relevant testing commands required for 
# testing this directory and lists subdirectories to be tested as well.
add_test([=[sync_test]=] "/work/main/build-tsan/src/core/sync/sync_test")
set_tests_properties([=[sync_test]=] PROPERTIES  ENVIRONMENT "TW_TEST_SOURCE_DIR=/work/main" LABELS "concurrency" _BACKTRACE_TRIPLES "/work/main/cmake/Tw.cmake;45;add_test;/work/main/src/core/sync/CMakeLists.txt;5;tw_test;/work/main/src/core/sync/CMakeLists.txt;0;")
