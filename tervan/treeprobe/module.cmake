# Every .cpp of this directory belongs to the module.
file(GLOB tv_treeprobe_srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/*.cpp)
list(SORT tv_treeprobe_srcs)
tv_extension(tervan.treeprobe ${tv_treeprobe_srcs})

# Test-only native module: the factory's and converter's native entries and
# the native-only accessors, reached through the shared declarations.
tv_extension(_tpnative ${CMAKE_SOURCE_DIR}/tests/treeprobe/native/tpnative.cpp)

# A line's analysis runs through more code than the instruction cache holds,
# so every byte of its hot path is fetched again for each line: that path is
# kept from growing.
tv_compact_code(tervan_treeprobe)
