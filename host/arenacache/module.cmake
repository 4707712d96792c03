tv_extension(vornbase._arenacache arenacache.cpp)
