# Every .cpp of this directory belongs to the module.
file(GLOB tv_deduceframe_srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/*.cpp)
list(SORT tv_deduceframe_srcs)
tv_extension(tervan.deduceframe ${tv_deduceframe_srcs})

# Test-only native importer of the shared declarations (tests/deduceframe/native).
tv_extension(_dfimporter ${CMAKE_SOURCE_DIR}/tests/deduceframe/native/importer.cpp)
