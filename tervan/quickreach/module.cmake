tv_extension(tervan._quickreach tokcore.cpp stringtokenizer.cpp logger.cpp nonnested.cpp quickreach.cpp)
