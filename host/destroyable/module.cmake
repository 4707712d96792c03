tv_extension(vornbase.destroyable destroyable.cpp)
