# velkora-session, the one command that runs the product in a terminal. Included by this folder's
# CMakeLists.txt. Its pieces form a library so tests can reach them.
add_library(velkora_session STATIC
  session_account.cpp
  session_child.cpp
  session_paths.cpp
  session_supervisor.cpp
  session_terminal.cpp)
target_include_directories(velkora_session PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
# terminfo, to put a terminal back that a killed velkora left behind.
find_library(TINFO_LIBRARY NAMES tinfo ncurses REQUIRED)
target_link_libraries(velkora_session PUBLIC velkora_sesd PRIVATE ${TINFO_LIBRARY})

add_executable(velkora-session session_main.cpp)
target_link_libraries(velkora-session PRIVATE velkora_session)
install(TARGETS velkora-session RUNTIME DESTINATION bin)
