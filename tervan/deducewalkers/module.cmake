# Every .cpp of this directory belongs to the module.
file(GLOB tv_deducewalkers_srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/*.cpp)
list(SORT tv_deducewalkers_srcs)
tv_extension(tervan.deducewalkers ${tv_deducewalkers_srcs})

# Test-only native importer of the shared declarations (tests/deducewalkers/native).
tv_extension(_dwimporter ${CMAKE_SOURCE_DIR}/tests/deducewalkers/native/importer.cpp)
