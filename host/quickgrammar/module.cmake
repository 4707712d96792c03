tv_extension(tervan.quickgrammar quickgrammar.cpp)
# Its parse loop shares the instruction cache with the rest of a line's
# analysis: the profile does not duplicate its code (see treeprobe's).
if(TV_PGO STREQUAL "use")
  set(tv_quickgrammar_compact -fno-tracer -fno-unroll-loops -fno-peel-loops -fno-unswitch-loops -fno-split-loops
                              -fno-ipa-cp-clone)
  target_compile_options(tervan_quickgrammar PRIVATE ${tv_quickgrammar_compact})
  target_link_options(tervan_quickgrammar PRIVATE ${tv_quickgrammar_compact})
endif()
# Data files of the installation (the grammar files among them) go beside the
# importable tree, where config.GetVornFilename finds them.
add_custom_target(tv_resources ALL
  COMMAND ${CMAKE_COMMAND} -E copy_directory ${CMAKE_SOURCE_DIR}/resources ${TV_PY_ROOT}/resources
  COMMENT "Copying resources into the build tree")
