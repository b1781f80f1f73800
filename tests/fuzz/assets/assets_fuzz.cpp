// A page's request for an embedded asset, answered from a small pack.
#include "config/assets.hpp"
#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const auto store =
        config::AssetStore::from_owned_pack(config::pack_assets(KK_SOURCE_DIR "/tests/shell/fixtures/dist").value())
            .value();
    auto url = fuzz::text(data, size);
    auto answer = config::serve_asset(store, url, "kavrel://localhost");
    if (answer && !store.contains(answer->served_key)) __builtin_trap();
    (void)config::decode_request_path(url);
    return 0;
}
