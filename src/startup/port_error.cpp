#include "startup/port_error.hpp"

#include <nlohmann/json.hpp>

namespace run {

namespace {

std::string fill_port(std::string text, std::uint16_t port) {
    const std::string value = std::to_string(port);
    for (auto at = text.find("{}"); at != std::string::npos; at = text.find("{}", at + value.size()))
        text.replace(at, 2, value);
    return text;
}

}  // namespace

PortErrorValues port_error_values(bool reserved) {
    if (reserved) return {"reserved", 645.0, true};
    return {"in_use", 440.0, false};
}

std::string port_error_script(const std::string& kind, std::uint16_t port) {
    // The kind as a JSON string is a valid script string literal.
    return "window.__KAVREL_PORT_ERROR__ = { kind: " + nlohmann::json(kind).dump() +
           ", port: " + std::to_string(port) + " };";
}

DialogText port_error_dialog_text(bool reserved, std::uint16_t port) {
    if (!reserved)
        return {"Порт ашиглагдаж байна",
                fill_port("{} портыг өөр програм ашиглаж байна.\n"
                          "Тухайн програмыг хаагаад энэ програмыг дахин нээнэ үү.",
                          port)};
    // On Linux a port is kept from an ordinary user by the lowest unprivileged
    // port setting or by a security policy (SELinux, AppArmor).
    return {"Портыг Linux нөөцөлсөн байна",
            fill_port("{} портыг систем хамгаалсан тул програм ашиглаж чадахгүй байна "
                      "(энгийн хэрэглэгчид зөвшөөрөгдөх портын доод хязгаар өндөр тохируулагдсан, "
                      "эсвэл SELinux / AppArmor бодлого энэ портыг хаасан үед тохиолддог).\n\n"
                      "root эрхтэй терминал нээгээд дараах мөрийг ажиллуулж, {} портыг "
                      "энгийн хэрэглэгчид нээгээд програмыг дахин нээнэ үү:\n\n"
                      "sudo sysctl -w net.ipv4.ip_unprivileged_port_start=1024",
                      port)};
}

}  // namespace run
