// The raw measurement assembly of the live context: one measurement from a complete averaging group, handed
// to the pending capture or to the measurement queue.
#include "live_acquisition_context_impl.hpp"

#include "vexlar/common/exceptions.hpp"

namespace vexlar::acquisition {

bool AcquisitionContext::pimpl::process_raw_data(std::uint64_t, file_credentials, data::shot_data_map&, double,
                                                 std::chrono::system_clock::time_point) {
    throw common::exception_not_implemented(translate("not implemented exception"), 1);
}

AcquisitionContext::pimpl::measurement_ptr AcquisitionContext::pimpl::process_measurement(
    data::shot_data_map&, double, file_credentials const&, capability_set const&, OperatingMode,
    std::optional<double>, std::uint64_t) {
    throw common::exception_not_implemented(translate("not implemented exception"), 1);
}

}  // namespace vexlar::acquisition
