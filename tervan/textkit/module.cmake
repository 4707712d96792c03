tv_extension(tervan.textkit textkit.cpp posinfo.cpp)
