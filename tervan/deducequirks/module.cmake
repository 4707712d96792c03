# Every .cpp of this directory belongs to the module.
file(GLOB tv_deducequirks_srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/*.cpp)
list(SORT tv_deducequirks_srcs)
tv_extension(tervan.deducequirks ${tv_deducequirks_srcs})

# Test-only native importer of the shared declarations (tests/deducequirks/native).
tv_extension(_dqimporter ${CMAKE_SOURCE_DIR}/tests/deducequirks/native/importer.cpp)
