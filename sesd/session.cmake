# velkora-session, the one command that runs the product in a terminal. Included by this folder's
# CMakeLists.txt. Its pieces form a library so tests can reach them.
add_library(velkora_session STATIC
  session_account.cpp
  session_child.cpp
  session_paths.cpp
  session_supervisor.cpp)
target_include_directories(velkora_session PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(velkora_session PUBLIC velkora_sesd)

add_executable(velkora-session session_main.cpp)
target_link_libraries(velkora-session PRIVATE velkora_session)
install(TARGETS velkora-session RUNTIME DESTINATION bin)
