tv_extension(_tvtest tvtest.cpp)
tv_extension(_tvpair_a tvpair.cpp)
target_compile_definitions(_tvpair_a PRIVATE TVPAIR_SIDE_A=1)
tv_extension(_tvpair_b tvpair.cpp)
