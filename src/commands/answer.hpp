#pragma once
// What a command body gives back: a JSON answer or the error text the page sees.
// Ordered, so that a record reaches the page with its keys as its writer put
// them; an object built as nlohmann::json converts in its sorted order.
#include <nlohmann/json.hpp>

#include "util/result.hpp"

namespace commands {

using Answer = util::Result<nlohmann::ordered_json>;

}  // namespace commands
