#pragma once
// What the tests of the Dunmarra calibration library share: product nodes built from properties, raw frames as
// read-only arrays, and the messages logged while a body runs.
#include "vexlar/common/data_enums.hpp"
#include "vexlar/common/log.hpp"
#include "vexlar/common/pugixml.hpp"
#include "vexlar/data/GenericData.h"
#include "vexlar/data/MemoryFactory.h"
#include "vexlar/dunmarra_common/sensor_readout.hpp"

#include "hspex_test/capturing_sink.hpp"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>
#include <pugixml.hpp>

namespace dunmarra_test {

// The text of a whole calibration document.
struct document_text {
    std::string xml;
};

// A `product` element with `property` children of these ids and values, or the one of a calibration
// document, kept alive with its document.
class product_node {
public:
    explicit product_node(std::vector<std::pair<std::string, std::string>> const& properties) {
        pugi::xml_node product = document.append_child("product");
        for (auto const& [id, value] : properties) {
            pugi::xml_node property = product.append_child("property");
            property.append_attribute("id") = id.c_str();
            property.append_attribute("value") = value.c_str();
        }
    }
    explicit product_node(document_text const& text) { document.load_string(text.xml.c_str()); }

    pugi::xml_node product() const {
        pugi::xml_node const plain = document.child("product");
        return plain ? plain : document.child("configuration").child("product");
    }

private:
    pugi::xml_document document;
};

using frame_type = std::shared_ptr<vexlar::data::GenericData<std::uint16_t const> const>;

inline frame_type frame_of(cv::Mat const& image) {
    return vexlar::data::GenericData<std::uint16_t const>::create(image, vexlar::data::MemoryFactory::host_args());
}

// Everything logged at debug level and above while `body` runs (also when it throws).
inline std::vector<hspex_test::capturing_sink::entry> logged_during(std::function<void()> const& body) {
    auto const previous = vexlar::get_global_loglevel();
    vexlar::set_global_loglevel(vexlar::common::level::debug);
    hspex_test::scoped_capture capture;
    try {
        body();
    } catch (...) {
        vexlar::set_global_loglevel(previous);
        throw;
    }
    vexlar::set_global_loglevel(previous);
    return capture.entries();
}

inline bool has_text(std::vector<hspex_test::capturing_sink::entry> const& entries, vexlar::common::level level,
                     std::string const& text) {
    return std::any_of(entries.begin(), entries.end(),
                       [&](auto const& entry) { return entry.level == level && entry.text == text; });
}

namespace readout = vexlar::dunmarra_common::sensor_readout;

// The readout a product node describes, built the way the product module builds it: the three loaders, the
// legacy criterion with distance offset 1, the raw size, the orientation mirrored first, the readout offset.
inline readout::sensor_readout<std::uint16_t> readout_of(pugi::xml_node product) {
    using namespace vexlar::dunmarra_common;
    using vexlar::common::pugixml::evaluate_id;
    pugi::xpath_node const node(product);
    auto lookup = dispersion_correction::dispersion_lookup::load_from_node(product);
    auto asspix = assigned_pixel::asspix_calib::load_from_node(product);
    auto layout = readout::sensor_layout::load_from_node(product);
    utility::data_size const raw{evaluate_id<std::uint32_t>(node, "resolution_raw_x"),
                                 evaluate_id<std::uint32_t>(node, "resolution_raw_y"), 1};
    utility::sensor_orientation const orientation{
        evaluate_id<bool>(node, "CubeFlipX"), evaluate_id<bool>(node, "CubeFlipY"),
        vexlar::data::Orientation::dict->at(evaluate_id<std::string>(node, "CubeRotation")), true};
    auto const criterion = readout::distance_criterion::get_legacy_criterion(
        1.0, static_cast<double>(evaluate_id<std::uint32_t>(node, "SpecMaxDist")));
    double const offset = vexlar::common::pugixml::evaluate_id<double>(node, "disp_readout_offset", 0.0);
    return {std::move(lookup), std::move(asspix), std::move(layout), criterion, raw, orientation, offset};
}

// The cube's elements, row by row, channels interleaved.
inline std::vector<std::uint16_t> elements_of(vexlar::data::GenericData<std::uint16_t> const& array) {
    std::uint16_t const* values = array.get_data();
    return {values, values + array.getRows() * array.getColumns() * array.getChannels()};
}

}  // namespace dunmarra_test
