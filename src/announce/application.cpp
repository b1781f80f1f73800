#include "announce/application.hpp"

#include <mutex>

namespace announce {
namespace {

std::mutex mutex;
std::shared_ptr<Service> installed;  // guarded by mutex

}  // namespace

void install_application_service(std::shared_ptr<Service> service) {
    std::lock_guard lock(mutex);
    installed = std::move(service);
}

std::shared_ptr<Service> application_service() {
    std::lock_guard lock(mutex);
    return installed;
}

util::Result<nlohmann::ordered_json> get_announcements_command() {
    auto service = application_service();
    if (!service) return nlohmann::ordered_json::array();
    return get_announcements(*service);
}

util::Result<nlohmann::json> set_announcement_unread_command(std::uint64_t count) {
    auto service = application_service();
    if (!service) return util::fail("the announcements are not ready");
    return set_announcement_unread(*service, count);
}

}  // namespace announce
