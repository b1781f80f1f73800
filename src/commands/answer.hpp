#pragma once
// What a command body gives back: a JSON answer or the error text the page sees.
#include <nlohmann/json.hpp>

#include "util/result.hpp"

namespace commands {

using Answer = util::Result<nlohmann::json>;

}  // namespace commands
