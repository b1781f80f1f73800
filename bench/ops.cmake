# kk_ops_bench: signs one file (".p7s" or PDF) on a token through the signing operations.
add_executable(kk_ops_bench ${CMAKE_CURRENT_LIST_DIR}/ops_bench.cpp)
target_link_libraries(kk_ops_bench PRIVATE kk_core)
