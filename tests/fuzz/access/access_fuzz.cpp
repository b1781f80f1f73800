// A page call against the application's access table: the decision, and the
// wildcard matcher on its own.
#include <fuzzer/FuzzedDataProvider.h>

#include "config/access.hpp"
#include "fuzz_support.hpp"

// Feeds one fuzzed call to the access decision, then matches two fuzzed strings directly. Results
// are discarded, so only a crash, sanitizer report, timeout or escaping exception counts as a
// finding.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const auto table =
        config::resolve_access_table(config::build_permission_catalogue(), config::window_capability());
    static const config::CommandCatalog known{
        .services = {{"window", {"show", "hide", "set_size"}}, {"opener", {"open_url"}}, {"process", {"exit"}}},
        .app_commands = {"list_tokens", "sign_file"}};
    // Reordering these reads changes what saved inputs mean. Once the data runs out, strings come
    // back empty and the flag false.
    FuzzedDataProvider in(data, size);
    std::string command = in.ConsumeRandomLengthString(256);
    std::string window = in.ConsumeRandomLengthString(64);
    std::string webview = in.ConsumeRandomLengthString(64);
    std::string url = in.ConsumeRandomLengthString(256);
    const bool local = in.ConsumeBool();
    (void)config::decide(table, {command, window, webview, local, url}, known);
    (void)config::glob_match(window, webview);
    return 0;
}
