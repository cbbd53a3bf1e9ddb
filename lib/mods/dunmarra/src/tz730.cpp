// The module's construction from its product node, its registration and the operations this family does
// not offer.
#include "vexlar/mods/dunmarra/tz730.hpp"

#include "tz730_pimpl.hpp"
#include "vexlar/common/exceptions.hpp"
#include "vexlar/common/log.hpp"
#include "vexlar/common/pugixml.hpp"
#include "vexlar/common/string_to.hpp"
#include "vexlar/common/translate.hpp"
#include "vexlar/dunmarra_common/assigned_pixel.hpp"
#include "vexlar/dunmarra_common/dispersion_correction.hpp"
#include "vexlar/dunmarra_common/distance_criterion.hpp"
#include "vexlar/mods/host_factory.hpp"

#include <ctime>
#include <time.h>

namespace vexlar::mods::dunmarra {

namespace {

// The date "%Y-%m-%d" as local midnight (standard time). A text that is not such a date keeps the fields it
// gave, the others 0 (no date at all: 31 December 1899), with a warning naming the product and the text. A
// date the clock cannot hold is refused with a warning and reads as no date at all.
IProduct::time_point calibration_date_of(pugi::xml_node const& product, std::string const& name) {
    // A missing or empty attribute reads as an empty text, which fails at the year and leaves
    // every field 0; the warning then prints 1900-1-0.
    std::string const text = product.attribute("calibration_date").as_string("");
    std::tm date{};
    // strptime stops at the first mismatch but keeps what it has read: "2021-05" leaves year 121
    // and month 4 with day 0, reported as 2021-5-0. Text after a complete date is not looked at,
    // because only a null result counts as failure.
    if (strptime(text.c_str(), "%Y-%m-%d", &date) == nullptr)
        log_warning(format_t(translate("The calibration date '{2}' of product {1} is not a date; it reads as {3}.")) %
                        to_valid_wstr(name) % to_valid_wstr(text) %
                        to_wstr(std::to_string(date.tm_year + 1900) + "-" + std::to_string(date.tm_mon + 1) + "-" +
                                std::to_string(date.tm_mday)),
                    log_channel);
    date.tm_isdst = 0;
    if (auto const read = common::local_time_point(date)) return *read;
    log_warning(format_t(translate("The calibration date '{2}' of product {1} does not parse.")) % to_valid_wstr(name) %
                    to_valid_wstr(text),
                log_channel);
    // Day 0 of January 1900 is the day before 1 January 1900, so a refused date and a text that
    // gave no field at all end at the same time point.
    return *common::local_time_point(std::tm{});
}

}  // namespace

void register_module() {
    HostFactory<IProduct>::register_module({"DUNMARRA", "MODS_PRODUCT_DUNMARRA", "DUNMARRA", &TZ730::generate});
}

// Reads the three calibration tables first, then the scalar properties, and builds the readout
// last from all of them. A reader that raises on the way leaves no half-built state behind, since
// members already filled are destroyed with the exception.
TZ730::pimpl::pimpl(pugi::xml_node const& product) {
    using namespace dunmarra_common;
    using common::pugixml::evaluate_id;
    pugi::xpath_node const node(product);

    // The tables stay local until the readout takes them over, so whatever else needs them must be
    // derived before that move.
    auto lookup = dispersion_correction::dispersion_lookup::load_from_node(product);
    auto asspix = assigned_pixel::asspix_calib::load_from_node(product);
    auto layout = sensor_readout::sensor_layout::load_from_node(product);
    // Without a channel the cube holds nothing and a spectrum has nothing to be checked against.
    if (lookup.size() == 0)
        throw common::exception_corrupted_calibration(translate("The dispersion table of the calibration is empty."),
                                                      1);
    // Table entry i becomes cube channel i, so the order of this list must stay the order of the
    // table.
    wavelengths.reserve(lookup.size());
    for (std::uint64_t i = 0; i < lookup.size(); ++i)
        wavelengths.push_back(table_wavelength_nm(lookup.get_wl_by_index(i)));
    log_debug("loading TZ730");

    pan_device_id = evaluate_id<std::string>(node, "PanDeviceID");
    pan_channel_id = evaluate_id<std::string>(node, "PanChannelID");
    spec_device_id = evaluate_id<std::string>(node, "SpecDeviceID");
    spec_channel_id = evaluate_id<std::string>(node, "SpecChannelID");
    // Read as a 32-bit number and narrowed to one byte: 12 stays 12, and only values up to 255
    // keep their meaning.
    exposed_bit_depth = static_cast<std::uint8_t>(evaluate_id<std::uint32_t>(node, "ExposedBitDepth"));
    pan_shift_x = evaluate_id<std::uint32_t>(node, "PanShiftX");
    pan_shift_y = evaluate_id<std::uint32_t>(node, "PanShiftY");
    spec_rotation = evaluate_id<double>(node, "SpecRotation");
    // The value is dropped, but the read stays as a check: a node without this required property
    // is refused here.
    static_cast<void>(evaluate_id<std::uint32_t>(node, "SpecWidth"));
    double const max_distance = evaluate_id<std::uint32_t>(node, "SpecMaxDist");
    cube_size.width = evaluate_id<std::uint32_t>(node, "SpecResolutionX");
    cube_size.height = evaluate_id<std::uint32_t>(node, "SpecResolutionY");
    // The readout gives one channel per table entry.
    cube_size.channels = static_cast<std::uint32_t>(wavelengths.size());
    // A braced list is evaluated from left to right, so X is read before Y and a node missing both
    // fails on X.
    pan_size = {evaluate_id<std::uint32_t>(node, "PanSizeX"), evaluate_id<std::uint32_t>(node, "PanSizeY"), 1};
    auto const raw_x = evaluate_id<std::uint32_t>(node, "resolution_raw_x");
    raw_size = {raw_x, evaluate_id<std::uint32_t>(node, "resolution_raw_y"), 1};
    auto const rotation = cube_rotation_of(product);
    bool const flip_x = evaluate_id<bool>(node, "CubeFlipX");
    bool const flip_y = evaluate_id<bool>(node, "CubeFlipY");
    orientation = {flip_x, flip_y, rotation, true};
    // The default makes this property optional, unlike the required ones above it.
    readout_offset = evaluate_id<double>(node, "disp_readout_offset", 0.0);

    auto const criterion = sensor_readout::distance_criterion::get_legacy_criterion(1.0, max_distance);
    // Must come after the wavelengths and the channel count are taken, because the moves leave the
    // local tables without usable content. Raw size, orientation and offset are handed over at
    // their final values, so the assignments above have to stay above.
    readout.emplace(std::move(lookup), std::move(asspix), std::move(layout), criterion, raw_size, orientation,
                    readout_offset);

    std::string const name = product.attribute("displayName").as_string("");
    // A bad date only warns, so it cannot keep a product from loading, whereas the serial number
    // read next is required.
    calibration_date = calibration_date_of(product, name);
    std::string const serial = evaluate_id<std::string>(node, "serialNumber");
    log_info(format_t(translate("Loading product {1}, serial number is '{2}'.")) % to_valid_wstr(name) %
                 to_valid_wstr(serial),
             log_channel);
    product_data = std::make_shared<data::ProductData>(data::ProductData{name, serial});
    // The limit is compared with a strict "greater than" when a cube is stored: 10 marked pixels
    // pass and 11 raise a flag.
    max_over_illuminated = 10;
}

// If the constructor raises, the new expression frees the memory itself and the exception goes on
// to the caller.
std::shared_ptr<IProduct> TZ730::generate(pugi::xml_node const& product) {
    // Should the shared pointer's bookkeeping fail to allocate, the deleter releases the new module.
    return std::shared_ptr<IProduct>(new TZ730(product), &data::ForeignDelete::static_release);
}

TZ730::TZ730(pugi::xml_node const& product) : impl(std::make_unique<pimpl>(product)) {}

// Defined here and not in the public header, because destroying the unique pointer needs the
// complete pimpl type, which only the private header gives.
TZ730::~TZ730() = default;

std::shared_ptr<data::ProductData> TZ730::get_ProductData() const { return impl->product_data; }

void TZ730::calcPreview(measurement_ptr&, reference) const {}

void TZ730::cubalize_raw(measurement_ptr& measurement, reference) const { impl->cubalize_raw(measurement); }

void TZ730::cubalize_ds(measurement_ptr& measurement, reference dark, reference) const {
    impl->cubalize_ds(measurement, dark);
}

void TZ730::cubalize_ref(measurement_ptr& measurement, reference dark, reference white, reference whiteDark,
                         reference) const {
    impl->cubalize_ref(measurement, dark, white, whiteDark);
}

void TZ730::cubalize_sprad(measurement_ptr& measurement, reference dark, reference white, reference sprad,
                           reference) const {
    impl->cubalize_sprad(measurement, dark, white, sprad);
}

IProduct::time_point const* TZ730::getCalibrationDate() const { return &impl->calibration_date; }

IProduct::time_point const* TZ730::getRadiometricCalib() const { return nullptr; }

bool TZ730::processCalibration(measurement_ptr&, data::CalibrationType::CalibrationType, reference) const {
    return false;
}

bool TZ730::calcDistanceCalib(double, measurement_ptr&) const { return false; }

data::AutoExposureMetrics TZ730::calcExposureMetrics(measurement_ptr&) const { return {0.0, 0.0}; }

std::shared_ptr<data::GenericData<unsigned short>> TZ730::performSensorReadout(measurement_ptr& measurement) const {
    return impl->performSensorReadout(measurement);
}

}  // namespace vexlar::mods::dunmarra
