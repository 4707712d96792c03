# The planner's sources are every planner*.cpp beside the queue.
file(GLOB tv_passplanner_srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/planner*.cpp)
tv_extension(tervan.passplanner module.cpp queue.cpp ${tv_passplanner_srcs})
