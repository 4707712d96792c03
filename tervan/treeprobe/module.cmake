# Every .cpp of this directory belongs to the module.
file(GLOB tv_treeprobe_srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/*.cpp)
list(SORT tv_treeprobe_srcs)
tv_extension(tervan.treeprobe ${tv_treeprobe_srcs})

# Test-only native module: the factory's and converter's native entries and
# the native-only accessors, reached through the shared declarations.
tv_extension(_tpnative ${CMAKE_SOURCE_DIR}/tests/treeprobe/native/tpnative.cpp)

# A line's analysis runs through more code than the instruction cache holds,
# so every byte of its hot path is fetched again for each line: the profile
# is not let grow that path by duplicating code (tail duplication, unrolled,
# peeled, unswitched or split loops, functions cloned for constant arguments).
if(TV_PGO STREQUAL "use")
  set(tv_treeprobe_compact -fno-tracer -fno-unroll-loops -fno-peel-loops -fno-unswitch-loops -fno-split-loops
                           -fno-ipa-cp-clone)
  target_compile_options(tervan_treeprobe PRIVATE ${tv_treeprobe_compact})
  target_link_options(tervan_treeprobe PRIVATE ${tv_treeprobe_compact})
endif()
