# kk_ws_bench: the web-page bridge against a bare Boost.Beast echo server.
add_executable(kk_ws_bench ${CMAKE_CURRENT_LIST_DIR}/ws_bench.cpp)
target_link_libraries(kk_ws_bench PRIVATE kk_core)
