tv_extension(tervan.octetpad octetpad.cpp writable.cpp reader.cpp)
