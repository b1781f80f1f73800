#include "app/warm_up.hpp"

#include "commands/fonts.hpp"
#include "pkcs11/scan.hpp"

namespace run {

void warm_up_fonts() { (void)std::vector<std::string>(commands::font_families()); }

void warm_up_tokens() { (void)pkcs11::list_tokens(); }

void start_warm_ups(runtime::Workers& workers) {
    (void)workers.post(warm_up_fonts);
    (void)workers.post(warm_up_tokens);
}

}  // namespace run
