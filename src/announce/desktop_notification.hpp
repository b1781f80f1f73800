#pragma once
// A desktop notification through org.freedesktop.Notifications on the
// session bus (GDBus). Blocking: call it from a worker job.
#include <chrono>
#include <string>

#include "util/result.hpp"

namespace announce {

// Shows `title` and `body` as plain text. The title goes as the summary,
// which servers never read as markup; the body is escaped when the server
// reads bodies as markup ("body-markup" among its capabilities) and sent
// unchanged otherwise, so that no feed text becomes markup or a link. Each
// bus call waits at most `timeout`. Errors: "notification: {reason}".
util::Status show_notification(const std::string& app_name, const std::string& title, const std::string& body,
                               std::chrono::milliseconds timeout = std::chrono::seconds(5));

}  // namespace announce
