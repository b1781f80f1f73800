#pragma once
// The diagnostic log: one tagged line per event, always to standard error and,
// once `init` has named a folder, appended to "kavrelkey.log" there. Above
// 1 MiB the file is moved aside to "kavrelkey.log.1" (one old generation)
// before the next line. Logging never fails towards the caller.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace diag {

// Creates the folder (and its parents) and logs to "kavrelkey.log" in it from
// now on; does nothing when the folder cannot be created.
void init(const std::filesystem::path& folder);

// Writes "epoch <seconds>.<ms> [<tag>] <message>". Tags in use: "app",
// "pkcs11", "ws", "diag". Control characters in the tag and the message are
// escaped ("\n", "\r", "\t", else "\u00XX"), so every call is one line.
void log(std::string_view tag, std::string message);
void log_str(std::string_view tag, std::string_view message);

// For the lines whose standard-error text is fixed ("[WS] Listening on ...",
// "[WS] enroll ..."): `text` (its control characters escaped) and a line feed
// to standard error, and the tagged line to the file like every other.
void report(std::string_view tag, std::string_view text);

// The log file's path; none before a successful `init`.
std::optional<std::filesystem::path> log_path();

// The line for a given wall-clock time, without its line feed.
std::string format_line(std::chrono::system_clock::time_point now, std::string_view tag, std::string_view message);

}  // namespace diag
