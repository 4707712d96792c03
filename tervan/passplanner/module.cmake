tv_extension(tervan.passplanner module.cpp queue.cpp)
