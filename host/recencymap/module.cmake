tv_extension(tervan.recencymap recencymap.cpp)
