#include "app/driver_watch.hpp"

#include <gio/gio.h>

#include <algorithm>
#include <filesystem>
#include <system_error>
#include <vector>

#include "pkcs11/discovery.hpp"

namespace run {
namespace {

namespace fs = std::filesystem;

// The folder itself when it exists, else its nearest existing parent: a
// missing driver folder is watched through the folder it would be made in
// (GIO would otherwise look for it on a timer, waking the program up).
fs::path nearest_existing(fs::path folder) {
    std::error_code ec;
    while (!fs::is_directory(folder, ec) && folder.has_relative_path()) folder = folder.parent_path();
    return folder.lexically_normal();
}

std::vector<fs::path> search_folders() {
    std::vector<fs::path> out;
    for (const auto& folder : pkcs11::driver_search_folders()) out.push_back(folder.lexically_normal());
    return out;
}

// Whether a change to `path` can change the driver list: a search folder (or
// a folder on the way to one) coming or going, or a shared library in one.
// Everything else in the watched folders (the program's own folder, and the
// folder above it) is left alone.
bool matters(const fs::path& path) {
    const std::string ext = path.extension().string();
    const bool library = ext == ".so" || ext == ".dylib";
    for (const auto& folder : search_folders()) {
        if (library && path.parent_path() == folder) return true;
        auto [end, rest] = std::mismatch(path.begin(), path.end(), folder.begin(), folder.end());
        if (end == path.end()) return true;  // the folder itself or one above it
    }
    return false;
}

bool matters(GFile* file) {
    if (file == nullptr) return false;
    char* raw = g_file_get_path(file);
    if (raw == nullptr) return false;
    const bool yes = matters(fs::path(raw));
    g_free(raw);
    return yes;
}

std::vector<fs::path> folders_to_watch() {
    std::vector<fs::path> out;
    for (const auto& folder : search_folders()) {
        fs::path watched = nearest_existing(folder);
        if (std::find(out.begin(), out.end(), watched) == out.end()) out.push_back(watched);
    }
    return out;
}

struct Watch {
    std::vector<fs::path> folders;
    std::vector<GFileMonitor*> monitors;
};

Watch& current() {
    static Watch watch;
    return watch;
}

void release(std::vector<GFileMonitor*>& monitors) {
    for (GFileMonitor* monitor : monitors) {
        g_file_monitor_cancel(monitor);
        g_object_unref(monitor);
    }
    monitors.clear();
}

void rearm();

void on_changed(GFileMonitor*, GFile* file, GFile* other, GFileMonitorEvent event, gpointer) {
    if (!matters(file) && !matters(other)) return;
    pkcs11::driver_folders_changed();
    switch (event) {
        case G_FILE_MONITOR_EVENT_CREATED:
        case G_FILE_MONITOR_EVENT_DELETED:
        case G_FILE_MONITOR_EVENT_MOVED_IN:
        case G_FILE_MONITOR_EVENT_MOVED_OUT:
        case G_FILE_MONITOR_EVENT_RENAMED:
            rearm();  // a driver folder may have come or gone
            break;
        default:
            break;
    }
}

// Watches exactly `folders`; false (and nothing watched) when one cannot be.
bool arm(const std::vector<fs::path>& folders) {
    std::vector<GFileMonitor*> monitors;
    for (const auto& folder : folders) {
        GFile* file = g_file_new_for_path(folder.c_str());
        GFileMonitor* monitor = g_file_monitor_directory(file, G_FILE_MONITOR_WATCH_MOVES, nullptr, nullptr);
        g_object_unref(file);
        if (monitor == nullptr) {
            release(monitors);
            return false;
        }
        g_signal_connect(monitor, "changed", G_CALLBACK(on_changed), nullptr);
        monitors.push_back(monitor);
    }
    Watch& watch = current();
    release(watch.monitors);
    watch.folders = folders;
    watch.monitors = std::move(monitors);
    return true;
}

void rearm() {
    auto folders = folders_to_watch();
    if (folders == current().folders) return;
    if (!arm(folders)) {
        release(current().monitors);
        current().folders.clear();
        pkcs11::keep_driver_list(false);
        return;
    }
    // A driver put into a new folder before its monitor was there is found
    // by the next listing.
    pkcs11::driver_folders_changed();
}

}  // namespace

void watch_driver_folders() {
    auto folders = folders_to_watch();
    if (folders.empty() || !arm(folders)) return;
    pkcs11::keep_driver_list(true);
}

}  // namespace run
