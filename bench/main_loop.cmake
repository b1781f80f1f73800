# kk_main_loop_bench: the GLib main loop's worst delay while commands work.
pkg_check_modules(MAIN_LOOP_GLIB REQUIRED IMPORTED_TARGET glib-2.0)
add_executable(kk_main_loop_bench ${CMAKE_CURRENT_LIST_DIR}/main_loop_bench.cpp)
target_link_libraries(kk_main_loop_bench PRIVATE kk_core PkgConfig::MAIN_LOOP_GLIB)
