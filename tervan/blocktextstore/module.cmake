tv_extension(tervan.blocktextstore module.cpp changefinder.cpp textstore.cpp)
