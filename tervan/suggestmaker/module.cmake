# Every .cpp of this directory belongs to the module.
file(GLOB tv_suggestmaker_srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/*.cpp)
list(SORT tv_suggestmaker_srcs)
tv_extension(tervan.suggestmaker ${tv_suggestmaker_srcs})

# Test-only native importer of the shared declarations (tests/suggestmaker/native).
tv_extension(_smimporter ${CMAKE_SOURCE_DIR}/tests/suggestmaker/native/importer.cpp)
