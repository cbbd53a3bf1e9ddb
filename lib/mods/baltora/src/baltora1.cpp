/*
 * Puts the Baltora1 module behind the product interface: registration hands the host a factory
 * function, which builds a module from a product's XML node. The constructor leaves the node to
 * the private implementation, and the getters answer from what that implementation holds. For
 * exposure metrics, the image stored under the module's channel goes to the calibration, and the
 * brightness that comes back is related to the target level. A failure there is logged and shown
 * by a brightness of -1, whereas calc_ff throws whatever it is given.
 */
#include "vexlar/mods/baltora/baltora1.hpp"

#include "baltora1_pimpl.hpp"
#include "vexlar/common/exceptions.hpp"
#include "vexlar/common/log.hpp"
#include "vexlar/common/pugixml.hpp"
#include "vexlar/data/MeasurementTools.h"
#include "vexlar/mods/host_factory.hpp"

namespace vexlar::mods::baltora {

void register_module() {
    HostFactory<IProduct>::register_module({"Baltora1", "MODS_PRODUCT_BALTORA", "Baltora1", &Baltora1::generate});
}

std::shared_ptr<IProduct> Baltora1::generate(pugi::xml_node const& product) {
    std::string const name = common::pugixml::evaluate_attribute<std::string>(product.attribute("displayName"));
    log_info(format_t(translate("Loading product '{1}'")) % to_valid_wstr(name), "hspex_libs");
    // Should the shared pointer's bookkeeping fail to allocate, the deleter releases the new module.
    return std::shared_ptr<IProduct>(new Baltora1(product), &data::ForeignDelete::static_release);
}

Baltora1::Baltora1(pugi::xml_node const& product) : impl(std::make_unique<pimpl>(product)) {
    log_info(format_t(translate("*** {1} => loaded ***")) % to_valid_wstr(impl->displayName), "hspex_libs");
}

Baltora1::~Baltora1() = default;

// Ends the object's life from within, so it suits only a module made with new, as in generate, and
// the caller's pointer is dead afterwards.
void Baltora1::release() { delete this; }

std::shared_ptr<data::ProductData> Baltora1::get_ProductData() const { return impl->productData; }

// The pointer leads into the implementation and is valid only while the module lives.
IProduct::time_point const* Baltora1::getCalibrationDate() const { return &impl->calibrationDate; }

IProduct::time_point const* Baltora1::getRadiometricCalib() const { return nullptr; }

std::shared_ptr<void> Baltora1::reserve_processing() const { return impl->calibration.hold_processor_slot(); }

data::AutoExposureMetrics Baltora1::calcExposureMetrics(measurement_ptr& measurement) const {
    std::optional<cv::Mat> const frame = data::mat_from_measurement(measurement.get(), impl->channelId);
    if (!frame) {
        log_error(translate("Calculate exposure metrics failed, no image found."), "hspex_libs");
        return {-1.0, 0.0};
    }
    // A target of 0 would make every deviation infinite.
    if (impl->autoExpTarget == 0) {
        log_error(translate("Calculate exposure metrics failed, the target level is 0."), "hspex_libs");
        return {-1.0, 0.0};
    }
    data::exposure_metric const metric =
        impl->calibration.calculateExposureMetrics(*frame, impl->autoExpMax, impl->autoExpInterval);
    // The first value is relative: a brightest mean of 3000 against a target of 4000 gives 0.75,
    // and 1.0 means the target is met. The cast keeps the division in floating point.
    return {metric.brightest_mean / static_cast<double>(impl->autoExpTarget), metric.fraction_over};
}

std::shared_ptr<data::IGenericData> Baltora1::calc_ff(data::GenericData<unsigned short> const*,
                                                      data::GenericData<unsigned short> const*) const {
    throw common::exception_not_implemented(translate("not implemented exception"), 1);
}

}  // namespace vexlar::mods::baltora
