#pragma once
// What the port-error application shows: the values its set-up hook is given,
// the page-data script of its window and the texts of the message box that
// stands in when the window cannot open.
#include <cstdint>
#include <string>

namespace run {

inline constexpr const char* kPortErrorLabel = "port-error";

struct PortErrorValues {
    std::string kind;  // "in_use" or "reserved"
    double height;     // logical pixels; the window is always 440 wide
    bool reserved;
};

inline constexpr double kPortErrorWidth = 440.0;

// {"in_use", 440, false} or {"reserved", 645, true}.
PortErrorValues port_error_values(bool reserved);

// "window.__KAVREL_PORT_ERROR__ = { kind: "in_use", port: 59001 };"
std::string port_error_script(const std::string& kind, std::uint16_t port);

struct DialogText {
    std::string title;
    std::string message;
};

// The message box's title and message for the case, the port filled in.
DialogText port_error_dialog_text(bool reserved, std::uint16_t port);

}  // namespace run
