# Copies the pure-Python parts of the packages and the host stand-ins into the build tree.
# The package's own __init__.py lives in tervan/_package/, so that the source
# folder tervan/ is no regular package: run from the project root, Python then
# still takes the built tree's tervan package (a regular package wins over a
# folder without __init__.py anywhere on the path).
file(GLOB_RECURSE tv_files RELATIVE ${SRC}/tervan ${SRC}/tervan/*.py)
foreach(f ${tv_files})
  string(REGEX REPLACE "^_package/" "" dst ${f})
  configure_file(${SRC}/tervan/${f} ${DST}/tervan/${dst} COPYONLY)
endforeach()
file(GLOB_RECURSE host_files RELATIVE ${SRC}/host ${SRC}/host/*.py)
foreach(f ${host_files})
  configure_file(${SRC}/host/${f} ${DST}/${f} COPYONLY)
endforeach()
