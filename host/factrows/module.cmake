tv_extension(tervan._factrows factrows.cpp)
target_link_libraries(tervan__factrows PRIVATE sqlite3 ${CMAKE_DL_LIBS})
