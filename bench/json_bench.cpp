// Peak memory of the strict JSON reader on one large document.
//   kk_json_bench [MIB]   a MIB MiB string, bare and as an object member
// Prints the peak resident memory during the parse above the level just
// before it (the document text itself excluded), as a multiple of its size.
#include <cstdio>
#include <fstream>
#include <string>

#include "util/json.hpp"

namespace {

long status_kib(const char* field) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(field, 0) == 0) return std::stol(line.substr(line.find(':') + 1));
    return -1;
}

void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

int measure(const char* label, const std::string& text) {
    reset_peak();
    long before = status_kib("VmRSS");
    auto value = util::json::parse(text);
    long peak = status_kib("VmHWM");
    if (!value) {
        std::printf("%s: %s\n", label, value.error().c_str());
        return 1;
    }
    double size_kib = static_cast<double>(text.size()) / 1024;
    std::printf("%s (%zu MiB): peak %ld KiB above %ld KiB = %.2fx the document\n", label, text.size() >> 20,
                peak - before, before, static_cast<double>(peak - before) / size_kib);
    return 0;
}

std::string document(std::size_t size, const std::string& head, const std::string& tail) {
    std::string text;
    text.reserve(size);
    text = head;
    text.append(size - head.size() - tail.size(), 'x');
    text += tail;
    return text;
}

}  // namespace

int main(int argc, char** argv) {
    std::size_t size = static_cast<std::size_t>(argc > 1 ? std::stoi(argv[1]) : 64) << 20;
    int failed = 0;
    failed |= measure("string", document(size, "\"", "\""));
    failed |= measure("object member", document(size, "{\"Command\":99,\"pad\":\"", "\"}"));
    return failed;
}
