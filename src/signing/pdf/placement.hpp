#pragma once
// Where a signature stamp goes: a box given as fractions of the page as it is
// displayed (after /Rotate), and which pages it concerns.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "util/result.hpp"

namespace signing::pdf {

struct Placement {
    double nx = 0;                  // left edge, fraction of the visible width from the left
    double ny = 0;                  // top edge, fraction of the visible height from the top
    double nw = 0;                  // box width, fraction of the visible width
    std::optional<double> nh;       // box height, fraction of the visible height
    std::string page;               // "first", "last", "all" or a page number
};

// Used when a signing gets no placement.
Placement default_placement();

// Reads an object {"nx","ny","nw","nh","page"} (any order, other keys ignored,
// "nh" optional or null) or an array of exactly those five values.
util::Result<Placement> placement_from_json(const nlohmann::json& value);
// Same from JSON text; a field given twice is refused ("duplicate field `nx`").
util::Result<Placement> placement_from_json_text(std::string_view text);

// Zero-based indices of the pages the `page` text selects among `page_count`:
// "first", "last", "all", or a decimal page number within the document; any
// other text selects every page.
std::vector<std::size_t> select_pages(std::string_view page, std::size_t page_count);
// Whether the `page` text selects every page whatever their number: neither
// "first", "last" nor a page number from 1.
bool selects_every_page(std::string_view page);

}  // namespace signing::pdf
