tv_extension(tervan.quickgrammar quickgrammar.cpp)
# Data files of the installation (the grammar files among them) go beside the
# importable tree, where config.GetVornFilename finds them.
add_custom_target(tv_resources ALL
  COMMAND ${CMAKE_COMMAND} -E copy_directory ${CMAKE_SOURCE_DIR}/resources ${TV_PY_ROOT}/resources
  COMMENT "Copying resources into the build tree")
