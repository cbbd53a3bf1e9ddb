/*
 * Registers the QMT730 product with the host factory and builds instances from a product's XML
 * node. The pimpl's constructor does all the loading, and the accessors only hand out what it
 * holds. An instance lives on the heap and ends through release(), which deletes it, so nothing
 * may touch it afterwards.
 */
#include "vexlar/mods/kestrelon/qmt730.hpp"

#include "qmt730_pimpl.hpp"

#include "vexlar/common/exceptions.hpp"
#include "vexlar/common/log.hpp"
#include "vexlar/data/AssemblyData.h"
#include "vexlar/data/Measurement.h"
#include "vexlar/mods/host_factory.hpp"

namespace vexlar::mods::kestrelon {

void register_module() {
    HostFactory<IProduct>::register_module({"QMT730", "MODS_PRODUCT_KESTRELON", "QMT730", &QMT730::generate});
}

std::shared_ptr<IProduct> QMT730::generate(pugi::xml_node const& product) {
    // Should the shared pointer's bookkeeping fail to allocate, the deleter releases the new module.
    return std::shared_ptr<IProduct>(new QMT730(product), &data::ForeignDelete::static_release);
}

QMT730::QMT730(pugi::xml_node const& product) : impl(std::make_unique<pimpl>(product)) {}

QMT730::~QMT730() { log_debug("deleting " + to_valid_utf8(impl->product_data->name)); }

void QMT730::release() { delete this; }

std::shared_ptr<data::ProductData> QMT730::get_ProductData() const { return impl->product_data; }

// Points into the pimpl, so the pointer is valid only while this module lives.
IProduct::time_point const* QMT730::getCalibrationDate() const { return &impl->calibration_date; }

IProduct::time_point const* QMT730::getRadiometricCalib() const { return nullptr; }

bool QMT730::calcDistanceCalib(double, measurement_ptr&) const {
    log_error("calcDistanceCalib NOT IMPLEMENTED");
    return false;
}

}  // namespace vexlar::mods::kestrelon
