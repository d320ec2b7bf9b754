# CMake generated Testfile for 
# Source directory: /work/main/src/core/os
# Build directory: /work/main/build-tsan/src/core/os
# 
# This file includes the relevant testing commands required for 
# testing this directory and lists subdirectories to be tested as well.
