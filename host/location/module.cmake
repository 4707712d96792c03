tv_extension(vornbase._location location.cpp)
