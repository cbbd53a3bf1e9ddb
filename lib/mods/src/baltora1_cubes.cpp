/*
 * Defines cube and preview methods of Baltora1 and its pimpl, each of which only throws
 * exception_not_implemented through one shared helper. No body touches its arguments, so a
 * measurement passed in is unchanged when the exception reaches the caller.
 */
#include "baltora1_pimpl.hpp"
#include "vexlar/common/exceptions.hpp"

namespace vexlar::mods::baltora {

namespace {
// Because of [[noreturn]], methods with a return type can end in this call without a return
// statement. It must therefore leave by an exception on every path, since returning from such a
// function is undefined behaviour.
[[noreturn]] void not_yet() { throw common::exception_not_implemented(translate("not implemented exception"), 1); }
}  // namespace

void Baltora1::calcPreview(measurement_ptr&, reference) const { not_yet(); }

void Baltora1::cubalize_raw(measurement_ptr&, reference) const { not_yet(); }

void Baltora1::cubalize_ds(measurement_ptr&, reference, reference) const { not_yet(); }

void Baltora1::pimpl::remove_flags_on_cube_assignment(measurement_ptr&) { not_yet(); }

void Baltora1::pimpl::assign_cube(measurement_ptr&, std::string const&, data::CaptureMode::CaptureMode, int,
                                  std::shared_ptr<data::IGenericData const>, std::array<unsigned long, 3>,
                                  std::shared_ptr<std::vector<std::uint32_t>>, cv::Mat const&) const {
    not_yet();
}

void Baltora1::pimpl::store_as_image(cv::Mat const&, measurement_ptr&, std::string const&, bool) const { not_yet(); }

Baltora1::pimpl::cube_and_info Baltora1::pimpl::load_cube(data::Measurement const*) const { not_yet(); }

// Callers get the exception here, not a null pointer, so a null check on the result does not cover
// this case.
data::IGenericData const* Baltora1::pimpl::get_measurement_raw_ptr(data::Measurement const&, std::string const&) {
    not_yet();
}

void Baltora1::pimpl::calcPreview(measurement_ptr&, data::Measurement const*, bool) const { not_yet(); }

void Baltora1::pimpl::extractPreviewFromCube(measurement_ptr&, std::shared_ptr<data::IGenericData const>&,
                                             data::Measurement const*, bool, data::CaptureMode::CaptureMode) const {
    not_yet();
}

}  // namespace vexlar::mods::baltora
