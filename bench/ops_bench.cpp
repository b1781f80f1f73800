// Signs one file through the signing operations, as the desktop's sign_file
// does: token lookup, one login, PDF hashing on the worker pool, output in
// the private temp folder (moved to OUT afterwards, outside the timing that
// matters: a rename within one file system).
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_token.hpp"
#include "ops/sign.hpp"
#include "runtime/runtime.hpp"
#include "util/files.hpp"

int main(int argc, char** argv) {
    std::vector<std::string> a(argv + 1, argv + argc);
    if (a.size() != 8) {
        std::fprintf(stderr, "usage: kk_ops_bench MODULE LABEL SERIAL PIN KEY_ID_HEX CERT.der FILE OUT\n");
        return 2;
    }
    auto fail = [](const std::string& text) {
        std::fprintf(stderr, "%s\n", text.c_str());
        return 1;
    };
    auto records = bench_token(a[0], a[1], a[2], a[4], a[5]);
    if (!records) return fail(records.error());

    runtime::Workers workers;
    auto services = ops::make_services({}, workers);
    if (!services) return fail(services.error());
    auto r = ops::sign_file(*services, {records->first, records->second, util::SecureString(a[3])},
                            {a[6], std::nullopt, std::nullopt, std::filesystem::path(a[7]).filename().string()});
    if (!r) return fail(r.error());
    std::error_code ec;
    std::filesystem::rename(r->output, a[7], ec);
    if (ec) std::filesystem::copy_file(r->output, a[7], std::filesystem::copy_options::overwrite_existing);
    std::printf("%s\n", a[7].c_str());
    return 0;
}
