// ncurses keeps one small block for the life of the process (its pre-screen state, allocated by
// newterm and never freed by a release build); LeakSanitizer builds are told so.
extern "C" const char* __lsan_default_suppressions() { return "leak:new_prescr\n"; }
