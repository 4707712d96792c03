# Every .cpp of this directory belongs to the module.
file(GLOB tv_constfinder_srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/*.cpp)
list(SORT tv_constfinder_srcs)
tv_extension(tervan.constfinder ${tv_constfinder_srcs})

# Test-only native importer of the shared declarations (tests/constfinder/native).
tv_extension(_cfimporter ${CMAKE_SOURCE_DIR}/tests/constfinder/native/importer.cpp)
