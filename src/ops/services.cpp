/*
 * Gathers what the signing operations need into one value, stopping early when the temp folder
 * cannot be had.
 */
#include "ops/services.hpp"

#include "util/files.hpp"

namespace ops {

util::Result<Services> make_services(config::InstallSettings settings, runtime::Workers& workers) {
    auto temp = util::temp::dir();
    if (!temp) return util::fail(temp.error());
    Services services;
    services.revocation = revocation::check_options(settings);
    services.data_dir = util::app_data_dir(settings.identifier);
    services.temp_dir = *temp;
    services.workers = &workers;
    // Moved last, because the lines above still read `settings`.
    services.settings = std::move(settings);
    return services;
}

}  // namespace ops
