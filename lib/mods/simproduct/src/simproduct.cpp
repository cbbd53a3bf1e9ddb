/*
 * Implements the product interface with constants and optional hooks: the generator makes a
 * module, which answers each call with fixed data or hands it on to a hook. A hook receives the
 * measurement as a reference to the caller's shared pointer, so it can change the object or put
 * another in its place. A module holds no state besides its hooks; the two calibration dates
 * belong to the process, not to a module.
 */
#include "vexlar/mods/simproduct/simproduct.hpp"

#include "vexlar/data/AssemblyData.h"
#include "vexlar/mods/host_factory.hpp"

namespace vexlar::mods::simproduct {

void register_module() {
    HostFactory<IProduct>::register_module(
        {"SIMPRODUCT", "MODS_PRODUCT_SIMPRODUCT", "SIMPRODUCT", &Simproduct::generate});
}

std::shared_ptr<IProduct> Simproduct::generate(pugi::xml_node const& element) {
    // Should the shared pointer's bookkeeping fail to allocate, the deleter releases the new module.
    return std::shared_ptr<IProduct>(new Simproduct(element), &data::ForeignDelete::static_release);
}

Simproduct::Simproduct(pugi::xml_node const&) {}

std::shared_ptr<data::ProductData> Simproduct::get_ProductData() const {
    return std::make_shared<data::ProductData>(data::ProductData{"simproduct", "1234"});
}

void Simproduct::calcPreview(measurement_ptr&, reference) const {}

void Simproduct::cubalize_raw(measurement_ptr& measurement, reference distance) const {
    // Calling an empty std::function throws std::bad_function_call, so this test is what turns an
    // unset hook into a no-op; the other cube assemblies follow the same pattern.
    if (cubalize_raw_hook) cubalize_raw_hook(measurement, distance);
}

void Simproduct::cubalize_ds(measurement_ptr& measurement, reference dark, reference distance) const {
    if (cubalize_ds_hook) cubalize_ds_hook(measurement, dark, distance);
}

void Simproduct::cubalize_ref(measurement_ptr& measurement, reference dark, reference white, reference whiteDark,
                              reference distance) const {
    if (cubalize_ref_hook) cubalize_ref_hook(measurement, dark, white, whiteDark, distance);
}

void Simproduct::cubalize_sprad(measurement_ptr& measurement, reference dark, reference white, reference sprad,
                                reference distance) const {
    if (cubalize_sprad_hook) cubalize_sprad_hook(measurement, dark, white, sprad, distance);
}

IProduct::time_point const* Simproduct::getCalibrationDate() const {
    // A function-local static is initialised once even when several threads race to the first
    // call, and it lives until the process exits, so a caller may keep the pointer after the
    // module is gone.
    static time_point const date = std::chrono::system_clock::now();
    return &date;
}

IProduct::time_point const* Simproduct::getRadiometricCalib() const {
    static time_point const date = std::chrono::system_clock::now();
    return &date;
}

bool Simproduct::processCalibration(measurement_ptr& measurement, data::CalibrationType::CalibrationType type,
                                    reference distance) const {
    return processCalibration_hook ? processCalibration_hook(measurement, type, distance) : false;
}

bool Simproduct::calcDistanceCalib(double, measurement_ptr&) const { return true; }

data::AutoExposureMetrics Simproduct::calcExposureMetrics(measurement_ptr&) const { return {0.0, 0.0}; }

void Simproduct::calcPan(measurement_ptr&, bool) const {}

}  // namespace vexlar::mods::simproduct
