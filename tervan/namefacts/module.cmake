# Every .cpp of this directory belongs to the module.
file(GLOB tv_namefacts_srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/*.cpp)
list(SORT tv_namefacts_srcs)
tv_extension(tervan.namefacts ${tv_namefacts_srcs})

# Test-only native importer of the shared declarations (tests/namefacts/native).
tv_extension(_nfimporter ${CMAKE_SOURCE_DIR}/tests/namefacts/native/importer.cpp)
