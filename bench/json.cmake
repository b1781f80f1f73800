# kk_json_bench: peak memory of the strict JSON reader on one large document.
add_executable(kk_json_bench ${CMAKE_CURRENT_LIST_DIR}/json_bench.cpp)
target_link_libraries(kk_json_bench PRIVATE kk_util)
