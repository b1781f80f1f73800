# kk_envelope_bench: Rijndael-256-CBC throughput of our engines and of
# libmcrypt (the oracle, linked here and in the tests only), and ".enc"
# envelopes of large files.
add_executable(kk_envelope_bench ${CMAKE_CURRENT_LIST_DIR}/envelope_bench.cpp)
target_link_libraries(kk_envelope_bench PRIVATE kk_core mcrypt)
