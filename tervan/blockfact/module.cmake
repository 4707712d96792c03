# Every .cpp of this directory belongs to the module.
file(GLOB tv_blockfact_srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/*.cpp)
list(SORT tv_blockfact_srcs)
tv_extension(tervan.blockfact ${tv_blockfact_srcs})

# Test-only native importer of the shared declarations (tests/blockfact/native).
tv_extension(_bfimporter ${CMAKE_SOURCE_DIR}/tests/blockfact/native/importer.cpp)
