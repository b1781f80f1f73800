// The shell test channel, off unless KAVRELKEY_TEST_CHANNEL names a folder.
// Then every page reports, once each change of its document has been painted,
// its window label, title and visible text (read from the DOM) to
// "<folder>/<label>.json". Tests wait for what they expect there instead of
// reading pixels or sleeping.
#include <cstdlib>

#include "shell/shell.hpp"
#include "util/files.hpp"

namespace shell {
namespace {

constexpr std::string_view kReportCommand = "kk_test_channel_report";

// Reports after two animation frames, so the change has been laid out and
// painted; changes in between fold into one report.
constexpr std::string_view kReportScript = R"js(
(() => {
  let pending = false;
  const report = () => {
    if (pending) return;
    pending = true;
    requestAnimationFrame(() => requestAnimationFrame(() => {
      pending = false;
      window.__KAVREL__.invoke("kk_test_channel_report", {
        title: document.title,
        text: document.body ? document.body.innerText : "",
      }).catch(() => {});
    }));
  };
  const start = () => {
    new MutationObserver(report).observe(document.documentElement,
      { subtree: true, childList: true, characterData: true, attributes: true });
    report();
  };
  if (document.readyState === "loading") document.addEventListener("DOMContentLoaded", start);
  else start();
})();
)js";

}  // namespace

std::optional<std::filesystem::path> test_channel_folder() {
    const char* folder = std::getenv("KAVRELKEY_TEST_CHANNEL");
    if (folder == nullptr || *folder != '/') return std::nullopt;
    return std::filesystem::path(folder);
}

std::string test_channel_script() { return std::string(kReportScript); }

void Shell::open_test_channel(const std::filesystem::path& folder) {
    test_channel_ = folder;
    register_command(std::string(kReportCommand), [folder](const Invocation& call, Reply reply) {
        nlohmann::json report = {{"label", call.window},
                                 {"title", call.args.value("title", "")},
                                 {"text", call.args.value("text", "")}};
        auto text = report.dump();
        if (auto written = util::write_file_atomic(folder / (call.window + ".json"), util::as_bytes(text));
            !written)
            return reply.error(written.error());
        reply.ok();
    });
}

}  // namespace shell
