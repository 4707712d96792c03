# Every .cpp of this directory belongs to the module.
file(GLOB tv_canonicalize_srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/*.cpp)
list(SORT tv_canonicalize_srcs)
tv_extension(tervan.canonicalize ${tv_canonicalize_srcs})

# Test-only native importer of the shared declarations (tests/canonicalize/native).
tv_extension(_czimporter ${CMAKE_SOURCE_DIR}/tests/canonicalize/native/importer.cpp)
