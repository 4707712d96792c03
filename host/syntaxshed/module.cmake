tv_extension(syntaxshed.stmtspan splitter.cpp)
target_link_libraries(syntaxshed_stmtspan PRIVATE ${CMAKE_DL_LIBS})
