#include "announce/application.hpp"

namespace announce {

void ApplicationService::install(std::shared_ptr<Service> service) {
    std::lock_guard lock(mutex_);
    service_ = std::move(service);
}

std::shared_ptr<Service> ApplicationService::get() const {
    std::lock_guard lock(mutex_);
    return service_;
}

util::Result<nlohmann::ordered_json> get_announcements_command(const ApplicationService& application) {
    auto service = application.get();
    if (!service) return nlohmann::ordered_json::array();
    return get_announcements(*service);
}

util::Result<nlohmann::json> set_announcement_unread_command(const ApplicationService& application,
                                                             std::uint64_t count) {
    auto service = application.get();
    if (!service) return util::fail("the announcements are not ready");
    return set_announcement_unread(*service, count);
}

}  // namespace announce
