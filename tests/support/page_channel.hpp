#pragma once
// The shell test channel seen from a test: what a page of the program shows
// (its DOM text, reported once painted), scripts run in a page, and pictures
// of a page.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "test_support.hpp"

namespace kktest {

// The latest report of a page through the shell test channel: its title and
// visible text once painted. Waits until the text holds every `wanted` piece
// (the page renders after the window maps), or the time is up.
inline nlohmann::json page_report(const std::filesystem::path& channel, const std::string& label,
                                  const std::vector<std::string>& wanted,
                                  std::chrono::seconds limit = std::chrono::seconds(60)) {
    auto until = std::chrono::steady_clock::now() + limit;
    nlohmann::json report;
    for (;;) {
        std::ifstream in(channel / (label + ".json"));
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (!text.empty()) report = nlohmann::json::parse(text, nullptr, false);
        bool all = report.is_object();
        for (const auto& w : wanted)
            all = all && report["text"].get<std::string>().find(w) != std::string::npos;
        if (all || std::chrono::steady_clock::now() > until) return report;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

// Hands the channel a request file whole: written aside, then renamed in.
inline void hand_to_channel(const std::filesystem::path& channel, const std::string& request_name,
                            const std::string& content) {
    write_file(channel / ".request", content);
    std::filesystem::rename(channel / ".request", channel / request_name);
}

// Hands the channel a request and waits for its JSON answer; null when none
// came in time.
inline nlohmann::json channel_request(const std::filesystem::path& channel, const std::string& request_name,
                                      const std::string& content, const std::string& answer_name,
                                      std::chrono::seconds limit) {
    const auto answer = channel / answer_name;
    std::filesystem::remove(answer);
    hand_to_channel(channel, request_name, content);
    auto until = std::chrono::steady_clock::now() + limit;
    while (!std::filesystem::exists(answer) && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (!std::filesystem::exists(answer)) return nullptr;
    return nlohmann::json::parse(read_file(answer), nullptr, false);
}

// Runs `script` in the window's page through the shell test channel and waits
// for its answer: {"ok": true, "value": ...} or {"ok": false, "error": ...}.
inline nlohmann::json run_in_page(const std::filesystem::path& channel, const std::string& label,
                                  const std::string& script, std::chrono::seconds limit = std::chrono::seconds(30)) {
    return channel_request(channel, label + ".run.js", script, label + ".run.json", limit);
}

// Runs `script` in the window's page until it yields true; false when it has
// not by the end of `limit`.
inline bool until_in_page(const std::filesystem::path& channel, const std::string& label, const std::string& script,
                          std::chrono::seconds limit = std::chrono::seconds(60)) {
    const auto until = std::chrono::steady_clock::now() + limit;
    do {
        auto answer = run_in_page(channel, label, script);
        if (answer.is_object() && answer["value"] == true) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    } while (std::chrono::steady_clock::now() < until);
    return false;
}

// Saves the window's page as WebKit draws it into `png`; the answer holds
// "ok", "width" and "height".
inline nlohmann::json page_snapshot(const std::filesystem::path& channel, const std::string& label,
                                    const std::filesystem::path& png,
                                    std::chrono::seconds limit = std::chrono::seconds(30)) {
    return channel_request(channel, label + ".shot", png.string(), label + ".shot.json", limit);
}

// The same picture once the window has its set-up size: a window just shown
// may still be taking it, so the picture is taken again until the answer
// gives `width` x `height` or the time is up. The last answer.
inline nlohmann::json sized_page_snapshot(const std::filesystem::path& channel, const std::string& label,
                                          const std::filesystem::path& png, int width, int height,
                                          std::chrono::seconds limit = std::chrono::seconds(30)) {
    const nlohmann::json wanted{{"ok", true}, {"width", width}, {"height", height}};
    nlohmann::json shot;
    const auto until = std::chrono::steady_clock::now() + limit;
    while (shot != wanted && std::chrono::steady_clock::now() < until) shot = page_snapshot(channel, label, png);
    return shot;
}

}  // namespace kktest
