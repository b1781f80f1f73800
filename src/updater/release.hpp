#pragma once
// The update server's release document and version comparison.
#include <optional>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace updater {

struct Release {
    std::string version;
    std::optional<std::string> notes;
    std::optional<std::string> pub_date;
    std::string url;        // the package for our target
    std::string signature;  // its minisign signature (base64 of the .minisig file)
};

// Reads "version", "notes", "pub_date" and the download: "url" and
// "signature" at the top level, or inside "platforms" under `target`.
util::Result<Release> parse_release(std::string_view json_text, const std::string& target);

struct Version {
    unsigned long long major = 0, minor = 0, patch = 0;
    std::string pre;  // pre-release identifiers, empty for a release
};

// major.minor.patch[-pre][+build], with an optional leading "v".
util::Result<Version> parse_version(std::string_view text);

// Semantic-version precedence (build metadata ignored): <0, 0, >0.
int compare(const Version& a, const Version& b);

}  // namespace updater
