/*
 * Turns start at login on and off by writing or removing one desktop entry in the user's config
 * folder. Enabling, disabling and the query each derive the file from the identifier through
 * entry_path, so all three must be given the same one. Nothing is kept in memory: the file's
 * presence is the whole state, and enabling again replaces its text.
 */
#include "startup/autostart.hpp"

#include <cstdlib>

#include "util/files.hpp"

namespace autostart {

namespace fs = std::filesystem;

namespace {

// An unset, empty or relative XDG_CONFIG_HOME is passed over in favour of ~/.config.
std::optional<fs::path> config_home() {
    if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg == '/') return fs::path(xdg);
    auto home = util::home_dir();
    if (!home) return std::nullopt;
    return *home / ".config";
}

// One Exec word. Words with reserved characters are double-quoted, with `"`,
// '`', '$' and '\' escaped inside; '%' is doubled since it starts a field
// code. The whole value is then a desktop-entry string, whose own escape for
// '\' is "\\".
std::string exec_word(const std::string& word) {
    static const std::string reserved = " \t\n\"'\\><~|&;$*?#()`";
    // An empty word is quoted too, or the argument would vanish from the line.
    bool quote = word.empty() || word.find_first_of(reserved) != std::string::npos;
    std::string out;
    for (char c : word) {
        if (c == '%') {
            out += "%%";
            continue;
        }
        if (quote && (c == '"' || c == '`' || c == '$' || c == '\\')) out += '\\';
        out += c;
    }
    if (quote) out = '"' + out + '"';
    // The string-level escape must come after the quoting, since it also doubles the backslashes
    // added there: a$b is "a\$b" by now and leaves as "a\\$b", and a single backslash ends up as
    // four.
    std::string escaped;
    for (char c : out) {
        if (c == '\\') escaped += "\\\\";
        else if (c == '\n') escaped += "\\n";
        else escaped += c;
    }
    return escaped;
}

}  // namespace

std::optional<fs::path> entry_path(const std::string& identifier) {
    auto dir = config_home();
    if (!dir) return std::nullopt;
    return *dir / "autostart" / (identifier + ".desktop");
}

std::string exec_line(const fs::path& executable, const std::vector<std::string>& arguments) {
    std::string line = exec_word(executable.string());
    for (const auto& a : arguments) line += " " + exec_word(a);
    return line;
}

util::Status enable(const Entry& entry) {
    auto path = entry_path(entry.identifier);
    if (!path) return util::fail("autostart: no home folder");
    // Checked before any folder is made, so a refused entry leaves nothing on disk.
    if (!entry.executable.is_absolute()) return util::fail("autostart: program path must be absolute");
    std::error_code ec;
    fs::create_directories(path->parent_path(), ec);
    if (ec) return util::fail("autostart: create " + path->parent_path().string() + ": " + ec.message());
    std::string text = "[Desktop Entry]\n"
                       "Type=Application\n"
                       "Version=1.0\n"
                       "Name=" + entry.name + "\n"
                       "Exec=" + exec_line(entry.executable, entry.arguments) + "\n"
                       "Terminal=false\n"
                       "NoDisplay=true\n"
                       "X-GNOME-Autostart-enabled=true\n";
    auto written = util::write_file_atomic(*path, {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
    if (!written) return util::fail(written.error().context("autostart"));
    return {};
}

util::Status disable(const std::string& identifier) {
    auto path = entry_path(identifier);
    if (!path) return util::fail("autostart: no home folder");
    std::error_code ec;
    // Removing a file that does not exist sets no error, so disabling twice succeeds.
    fs::remove(*path, ec);
    if (ec) return util::fail("autostart: remove " + path->string() + ": " + ec.message());
    return {};
}

bool is_enabled(const std::string& identifier) {
    auto path = entry_path(identifier);
    std::error_code ec;
    // With the error code passed, a missing or unreachable file reads as not enabled instead of
    // throwing.
    return path && fs::is_regular_file(*path, ec);
}

}  // namespace autostart
