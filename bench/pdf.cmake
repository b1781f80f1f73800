# kk_pdf_bench: signs one PDF by incremental update with a key file.
add_executable(kk_pdf_bench ${CMAKE_CURRENT_LIST_DIR}/pdf_bench.cpp)
target_link_libraries(kk_pdf_bench PRIVATE kk_core)
