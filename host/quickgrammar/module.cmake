tv_extension(tervan.quickgrammar quickgrammar.cpp)
# Its parse loop shares the instruction cache with the rest of a line's
# analysis: the profile does not duplicate its code (see treeprobe's).
tv_compact_code(tervan_quickgrammar)
# Data files of the installation (the grammar files among them) go beside the
# importable tree, where config.GetVornFilename finds them.
add_custom_target(tv_resources ALL
  COMMAND ${CMAKE_COMMAND} -E copy_directory ${CMAKE_SOURCE_DIR}/resources ${TV_PY_ROOT}/resources
  COMMENT "Copying resources into the build tree")
