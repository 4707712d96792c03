# Every .cpp of this directory belongs to the module.
file(GLOB tv_blockreader_srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/*.cpp)
list(SORT tv_blockreader_srcs)
tv_extension(tervan.blockreader ${tv_blockreader_srcs})

# Test-only native importer of the shared declarations (tests/blockreader/native).
tv_extension(_brimporter ${CMAKE_SOURCE_DIR}/tests/blockreader/native/importer.cpp)
