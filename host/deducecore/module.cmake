tv_extension(tervan.deducecore deducecore.cpp lookup.cpp values.cpp)
# Test-only native importer of the shared declarations (tests/deducecore/native).
tv_extension(_dcimporter ${CMAKE_SOURCE_DIR}/tests/deducecore/native/importer.cpp)
