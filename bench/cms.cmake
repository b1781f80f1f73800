# kk_cms_bench: signs one file as a detached ".p7s" with a key file or a token.
add_executable(kk_cms_bench ${CMAKE_CURRENT_LIST_DIR}/cms_bench.cpp)
target_link_libraries(kk_cms_bench PRIVATE kk_core)
