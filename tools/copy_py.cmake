# Copies the pure-Python parts of the packages and the host stand-ins into the build tree.
file(GLOB_RECURSE tv_files RELATIVE ${SRC}/tervan ${SRC}/tervan/*.py)
foreach(f ${tv_files})
  configure_file(${SRC}/tervan/${f} ${DST}/tervan/${f} COPYONLY)
endforeach()
file(GLOB_RECURSE host_files RELATIVE ${SRC}/host ${SRC}/host/*.py)
foreach(f ${host_files})
  configure_file(${SRC}/host/${f} ${DST}/${f} COPYONLY)
endforeach()
