/*
 * Tests and the portal process talk through files in one directory. A test sets the reply text and
 * the served files there, and reads back each recorded request as a numbered pair, JSON for the
 * request and a raw body beside it. For an upload, the JSON supplies the Content-Type header,
 * whose boundary is then used to cut the body of the same number into its form parts.
 */
#pragma once
// The loopback HTTPS double of a tender portal (portal_server.py) as tests
// drive it, and the multipart uploads it records.
#include <strings.h>

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "https_double.hpp"
#include "test_support.hpp"

namespace kktest {

// The tender portal double (portal_server.py), whose TLS certificate the
// bridge is given as its trust anchor.
class PortalServer {
public:
    explicit PortalServer(const std::filesystem::path& dir) : double_(dir, KK_PORTAL_SERVER) {
        // serve() writes into this directory, so it is made before a test can call it.
        std::filesystem::create_directories(dir / "files");
    }
    const std::string& url() const { return double_.url(); }
    const std::filesystem::path& cert() const { return double_.cert(); }
    void reply(const std::string& how) const { write_file(double_.dir() / "reply", how); }
    void serve(const std::string& name, const std::string& content) const {
        write_file(double_.dir() / "files" / name, content);
    }
    int request_count() const {
        // Numbers run from 0 without gaps: the count stops at the first missing file, so with
        // 0.json and 1.json present it is 2.
        int n = 0;
        while (std::filesystem::exists(path(n, ".json"))) ++n;
        return n;
    }
    nlohmann::json request(int n) const { return nlohmann::json::parse(read_file(path(n, ".json"))); }
    std::string body(int n) const { return read_file(path(n, ".body")); }

private:
    std::filesystem::path path(int n, const char* ext) const { return double_.dir() / "requests" / (std::to_string(n) + ext); }
    HttpsDouble double_;
};

// Names match whatever their case and the first match wins; an absent header gives an empty
// string.
inline std::string header(const nlohmann::json& request, const std::string& name) {
    for (const auto& h : request["headers"])
        if (strcasecmp(h[0].get<std::string>().c_str(), name.c_str()) == 0) return h[1];
    return {};
}

// The parts of a multipart/form-data body: name, file name and content, in order.
struct FormPart {
    std::string name, file_name, content;
};
inline std::vector<FormPart> form_parts(const nlohmann::json& request, const std::string& body) {
    const std::string type = header(request, "Content-Type");
    // All that follows "boundary=" (9 characters) is taken, so the boundary must be unquoted and
    // the last parameter.
    const std::string delimiter = "--" + type.substr(type.find("boundary=") + 9);
    std::vector<FormPart> parts;
    for (auto at = body.find(delimiter); at != std::string::npos;) {
        auto head_start = at + delimiter.size() + 2;
        // The line break before a delimiter belongs to the delimiter, so it is searched for with
        // it and stays out of the content. After the closing delimiter nothing more is found,
        // which ends the loop.
        auto next = body.find("\r\n" + delimiter, head_start);
        if (next == std::string::npos) break;
        auto head_end = body.find("\r\n\r\n", head_start);
        const std::string head = body.substr(head_start, head_end - head_start);
        FormPart part;
        // The text filename=" also contains name=", so the name must come before the file name in
        // the part's head.
        auto name_at = head.find("name=\"") + 6;
        part.name = head.substr(name_at, head.find('"', name_at) - name_at);
        if (auto f = head.find("filename=\""); f != std::string::npos)
            part.file_name = head.substr(f + 10, head.find('"', f + 10) - f - 10);
        part.content = body.substr(head_end + 4, next - head_end - 4);
        parts.push_back(part);
        // Only the line break is skipped: the delimiter that ended this part also opens the next.
        at = next + 2;
    }
    return parts;
}

}  // namespace kktest
