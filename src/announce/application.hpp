#pragma once
// The application's one announcement service, made by the set-up and reached
// by the commands get_announcements and set_announcement_unread, which are
// registered before the set-up runs: the application owns the place it is
// put in and hands that to both, and the commands look it up at each call.
#include <cstdint>
#include <memory>
#include <mutex>

#include <nlohmann/json.hpp>

#include "announce/service.hpp"
#include "util/result.hpp"

namespace announce {

class ApplicationService {
public:
    // Set once by the set-up; any thread.
    void install(std::shared_ptr<Service> service);
    // The installed service; null before the set-up has made it.
    std::shared_ptr<Service> get() const;

private:
    mutable std::mutex mutex_;
    std::shared_ptr<Service> service_;  // guarded by mutex_
};

// The command bodies over the installed service, answering as
// get_announcements and set_announcement_unread do. Before the set-up there
// is no list yet ([]) and no count to set ("the announcements are not ready").
util::Result<nlohmann::ordered_json> get_announcements_command(const ApplicationService& application);
util::Result<nlohmann::json> set_announcement_unread_command(const ApplicationService& application,
                                                             std::uint64_t count);

}  // namespace announce
