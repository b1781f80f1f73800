# Desktop benchmarks (bench/idle.sh, bench/launch.sh): a static page in the
# same WebKitGTK as the program's peer, and a launcher that times a program
# to its window's map on the X server.
pkg_check_modules(BENCH_WEBKIT REQUIRED IMPORTED_TARGET webkit2gtk-4.1 gtk+-3.0)
pkg_check_modules(BENCH_X11 REQUIRED IMPORTED_TARGET x11)
add_executable(kk_static_page ${CMAKE_CURRENT_LIST_DIR}/static_page.cpp)
target_link_libraries(kk_static_page PRIVATE PkgConfig::BENCH_WEBKIT)
add_executable(kk_launch_bench ${CMAKE_CURRENT_LIST_DIR}/launch_bench.cpp)
target_link_libraries(kk_launch_bench PRIVATE PkgConfig::BENCH_X11)
