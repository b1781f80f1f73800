// The shell test channel, off unless KAVRELKEY_TEST_CHANNEL names a folder.
// Then every page reports, once each change of its document has been painted,
// its window label, title and visible text (read from the DOM) to
// "<folder>/<label>.json". Tests wait for what they expect there instead of
// reading pixels or sleeping. A script renamed into "<folder>/<label>.run.js"
// runs in that window's page; its value (as JSON) or its error lands in
// "<folder>/<label>.run.json". A file renamed into "<folder>/<label>.shot"
// names a PNG path: the window's visible page is saved there as WebKit drew
// it, and "<folder>/<label>.shot.json" answers with its size.
#include <gio/gio.h>
#include <webkit2/webkit2.h>

#include <cstdlib>
#include <memory>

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

void write_report(const std::filesystem::path& path, const nlohmann::json& value) {
    (void)util::write_file_atomic(path, util::as_bytes(value.dump()));
}

// The answer of a WebKit call that gave nothing back.
void report_failure(const std::filesystem::path& path, GError* error) {
    write_report(path, {{"ok", false}, {"error", error ? error->message : "failed"}});
    if (error) g_error_free(error);
}

struct Evaluation {
    std::filesystem::path answer;
};

void on_evaluated(GObject* view, GAsyncResult* result, gpointer data) {
    std::unique_ptr<Evaluation> job(static_cast<Evaluation*>(data));
    GError* error = nullptr;
    JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, &error);
    if (!value) return report_failure(job->answer, error);
    char* text = jsc_value_is_undefined(value) ? nullptr : jsc_value_to_json(value, 0);
    auto parsed = nlohmann::json::parse(text ? text : "null", nullptr, false);
    g_free(text);
    g_object_unref(value);
    write_report(job->answer, {{"ok", true}, {"value", parsed.is_discarded() ? nullptr : parsed}});
}

struct Snapshot {
    std::filesystem::path png;
    std::filesystem::path answer;
};

void on_snapshot(GObject* view, GAsyncResult* result, gpointer data) {
    std::unique_ptr<Snapshot> job(static_cast<Snapshot*>(data));
    GError* error = nullptr;
    cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(view), result, &error);
    if (!surface) return report_failure(job->answer, error);
    const bool written = cairo_surface_write_to_png(surface, job->png.c_str()) == CAIRO_STATUS_SUCCESS;
    nlohmann::json answer = {{"ok", written},
                             {"width", cairo_image_surface_get_width(surface)},
                             {"height", cairo_image_surface_get_height(surface)}};
    cairo_surface_destroy(surface);
    write_report(job->answer, answer);
}

void take_snapshot(Window& window, const std::filesystem::path& request, const std::string& label) {
    auto png = util::read_text_file(request);
    std::filesystem::remove(request);
    if (!png) return;
    auto* job = new Snapshot{*png, request.parent_path() / (label + ".shot.json")};
    webkit_web_view_get_snapshot(window.webview(), WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE,
                                 nullptr, on_snapshot, job);
}

// A "<label>.run.js" moved into the folder: run it in that window's page; a
// "<label>.shot": save a picture of it.
void on_folder_event(GFileMonitor*, GFile* file, GFile* other, GFileMonitorEvent event, gpointer data) {
    if (event == G_FILE_MONITOR_EVENT_MOVED_IN || event == G_FILE_MONITOR_EVENT_RENAMED) file = other ? other : file;
    else if (event != G_FILE_MONITOR_EVENT_CHANGES_DONE_HINT) return;
    if (!file) return;
    char* raw = g_file_get_path(file);
    if (!raw) return;
    std::filesystem::path path(raw);
    g_free(raw);
    const std::string name = path.filename().string();
    constexpr std::string_view shot = ".shot";
    if (name.ends_with(shot)) {
        Window* window = static_cast<Shell*>(data)->window(name.substr(0, name.size() - shot.size()));
        if (window) take_snapshot(*window, path, name.substr(0, name.size() - shot.size()));
        return;
    }
    constexpr std::string_view suffix = ".run.js";
    if (!name.ends_with(suffix)) return;
    auto script = util::read_text_file(path);
    std::filesystem::remove(path);
    const std::string label = name.substr(0, name.size() - suffix.size());
    Window* window = static_cast<Shell*>(data)->window(label);
    if (!script || !window) return;
    auto* job = new Evaluation{path.parent_path() / (label + ".run.json")};
    webkit_web_view_evaluate_javascript(window->webview(), script->c_str(), -1, nullptr, nullptr, nullptr,
                                        on_evaluated, job);
}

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
    GFile* dir = g_file_new_for_path(folder.c_str());
    // Lives as long as the process: the channel is never closed.
    GFileMonitor* monitor = g_file_monitor_directory(dir, G_FILE_MONITOR_WATCH_MOVES, nullptr, nullptr);
    g_object_unref(dir);
    if (monitor) g_signal_connect(monitor, "changed", G_CALLBACK(on_folder_event), this);
}

}  // namespace shell
