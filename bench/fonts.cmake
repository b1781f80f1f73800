# kk_fonts_bench: builds the Mongolian font list once (cold), then answers get_fonts (warm).
add_executable(kk_fonts_bench ${CMAKE_CURRENT_LIST_DIR}/fonts_bench.cpp)
target_link_libraries(kk_fonts_bench PRIVATE kk_core)
