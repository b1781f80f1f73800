// How long the desktop's main loop waits while asynchronous commands work:
// a 1 ms timer on the GLib main loop records how late each tick runs while
// four sign_file calls sign large PDFs and a list_tokens hangs in a driver.
// Answers reach the main loop as the shell delivers them
// (g_main_context_invoke). Prints the worst and the 99th-percentile delay.
//
//   kk_main_loop_bench ARGS.json CRL_CACHE_DIR PDF...
// ARGS.json: the sign_file arguments without "filePath"; KK_BENCH_CAS: the
// trusted CA files (DER), separated by ":".
#include <glib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <vector>

#include "commands/registry.hpp"
#include "config/install_settings.hpp"
#include "ops/services.hpp"
#include "runtime/runtime.hpp"
#include "util/json.hpp"

namespace {

using Clock = std::chrono::steady_clock;

struct Probe {
    Clock::time_point next;
    std::vector<double> late_ms;
    GMainLoop* loop = nullptr;
    int pending = 0;
    int failed = 0;
};

gboolean tick(gpointer data) {
    auto* p = static_cast<Probe*>(data);
    const auto now = Clock::now();
    p->late_ms.push_back(std::chrono::duration<double, std::milli>(now - p->next).count());
    p->next = now + std::chrono::milliseconds(1);
    return G_SOURCE_CONTINUE;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: kk_main_loop_bench ARGS.json CRL_CACHE_DIR PDF...\n");
        return 2;
    }
    std::ifstream in(argv[1]);
    std::stringstream text;
    text << in.rdbuf();
    auto args = util::json::parse(text.str());
    if (!args) return std::fprintf(stderr, "%s\n", args.error().c_str()), 1;

    runtime::Runtime rt;
    config::InstallSettings settings;
    auto services = ops::make_services(settings, rt.workers());
    if (!services) return std::fprintf(stderr, "%s\n", services.error().c_str()), 1;
    services->revocation.crl_cache_dir = argv[2];
    if (const char* cas = std::getenv("KK_BENCH_CAS")) {
        std::stringstream list(cas);
        std::string path;
        while (std::getline(list, path, ':')) {
            std::ifstream f(path, std::ios::binary);
            services->revocation.trusted_cas.emplace_back(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
        }
    }
    ws_server::WsState bridge_state;
    announce::ApplicationService announcements;
    commands::Context context{*services, rt, bridge_state, announcements, [](const std::string&) { return util::Status{}; }};

    Probe probe;
    probe.loop = g_main_loop_new(nullptr, FALSE);
    auto deliver = [&probe] {
        return [&probe](commands::Answer answer) {
            auto* boxed = new std::pair<Probe*, commands::Answer>(&probe, std::move(answer));
            g_main_context_invoke_full(
                nullptr, G_PRIORITY_DEFAULT,
                [](gpointer data) -> gboolean {
                    auto* b = static_cast<std::pair<Probe*, commands::Answer>*>(data);
                    if (!b->second) {
                        std::fprintf(stderr, "sign_file: %s\n", b->second.error().c_str());
                        ++b->first->failed;
                    }
                    if (--b->first->pending == 0) g_main_loop_quit(b->first->loop);
                    return G_SOURCE_REMOVE;
                },
                boxed, [](gpointer data) { delete static_cast<std::pair<Probe*, commands::Answer>*>(data); });
        };
    };

    probe.next = Clock::now() + std::chrono::milliseconds(1);
    g_timeout_add(1, tick, &probe);
    const auto start = Clock::now();
    // The list never comes back while its driver hangs: it is not waited for.
    commands::invoke(context, "list_tokens", nlohmann::json::object(), [](commands::Answer) {});
    for (int i = 3; i < argc; ++i) {
        nlohmann::json call = *args;
        call["filePath"] = argv[i];
        ++probe.pending;
        commands::invoke(context, "sign_file", call, deliver());
    }
    g_main_loop_run(probe.loop);
    const double total = std::chrono::duration<double>(Clock::now() - start).count();

    std::vector<double> late = probe.late_ms;
    std::sort(late.begin(), late.end());
    const double worst = late.empty() ? 0 : late.back();
    const double p99 = late.empty() ? 0 : late[late.size() * 99 / 100];
    std::printf("%d sign_file calls in %.2f s (%d failed); main loop: %zu ticks, worst delay %.2f ms, p99 %.2f ms\n",
                argc - 3, total, probe.failed, late.size(), worst, p99);
    std::fflush(stdout);
    std::_Exit(probe.failed == 0 && worst < 20.0 ? 0 : 1);  // the hanging list job is never joined
}
