# velkora-session, the one command that runs the product in a terminal. Included by this folder's
# CMakeLists.txt.
add_executable(velkora-session
  session_main.cpp
  session_account.cpp
  session_child.cpp
  session_paths.cpp
  session_supervisor.cpp)
target_link_libraries(velkora-session PRIVATE velkora_sesd)
install(TARGETS velkora-session RUNTIME DESTINATION bin)
