// The address sanitizer's settings of the UI tests, which run Qt WebEngine (an uninstrumented
// Chromium, for the sign-in pane): the library frees some of its own objects with a sized delete
// of another size, which the sanitizer would report as a type mismatch inside the library.
extern "C" const char* __asan_default_options() { return "new_delete_type_mismatch=0"; }
