tv_extension(tervan.stmtspan module.cpp span.cpp builder.cpp funcs.cpp)
