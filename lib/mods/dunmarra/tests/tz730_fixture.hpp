#pragma once
// Generated Dunmarra product nodes, measurements of their frames and references, and the log of a body, for the
// tests of the Dunmarra module.
#include "vexlar/common/data_literals.hpp"
#include "vexlar/common/log.hpp"
#include "vexlar/data/Cube.h"
#include "vexlar/data/GenericData.h"
#include "vexlar/data/Measurement.h"
#include "vexlar/data/MeasurementTools.h"
#include "vexlar/data/ProcDataGen.h"
#include "vexlar/mods/dunmarra/tz730.hpp"

#include "hspex_test/capturing_sink.hpp"
#include "hspex_test/dunmarra_calibration.hpp"
#include "hspex_test/measurement.hpp"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <pugixml.hpp>

namespace vexlar::mods::dunmarra::testing {

namespace gen = hspex_test::dunmarra;

// D50 as the tests know it: serial number "D-1".
inline gen::form d50() {
    gen::form form = gen::d50();
    form.serial = "D-1";
    return form;
}

// The product element of `form`, with properties replaced (a value) or removed (no value), kept alive with its
// document.
class product_node {
public:
    explicit product_node(gen::form const& form,
                          std::map<std::string, std::optional<std::string>> const& changes = {}) {
        document.load_string(gen::product_xml(form).c_str());
        for (auto const& [id, value] : changes) {
            pugi::xml_node property = product().find_child_by_attribute("property", "id", id.c_str());
            if (!value) {
                product().remove_child(property);
                continue;
            }
            if (!property) {
                property = product().append_child("property");
                property.append_attribute("id") = id.c_str();
                property.append_attribute("value");
            }
            property.attribute("value") = value->c_str();
        }
    }
    pugi::xml_node product() const { return document.child("product"); }

private:
    pugi::xml_document document;
};

inline std::shared_ptr<IProduct> module_of(gen::form const& form,
                                           std::map<std::string, std::optional<std::string>> const& changes = {}) {
    product_node const node(form, changes);
    return TZ730::generate(node.product());
}

// D50's module, built once for the tests of a program.
inline TZ730 const& d50_module() {
    static std::shared_ptr<IProduct> const module = module_of(d50());
    return dynamic_cast<TZ730 const&>(*module);
}

inline double scene(int x, int y) { return x + 2 * y; }

// A measurement holding `frame` under `item` (none: an empty measurement).
inline std::shared_ptr<data::Measurement> measurement_with(std::optional<cv::Mat> const& frame,
                                                           std::string const& item = "spec_ch") {
    auto m = hspex_test::measurement({"D50", "D-1"});
    if (frame) m->addDataElement(item, {data::genericdata_from_mat(*frame)});
    return m;
}

inline std::shared_ptr<data::Measurement> d50_measurement() { return measurement_with(gen::raw_frame(d50(), scene)); }

// A 50 × 50 flag layer with `values` at the pixels named.
inline std::shared_ptr<data::IGenericData const> flag_layer(std::map<std::size_t, std::uint16_t> const& values) {
    auto layer = data::GenericData<std::uint16_t>::create(50, 50, 1, data::MemoryFactory::host_args());
    std::fill_n(layer->get_data(), 2500, std::uint16_t{0});
    for (auto const& [pixel, value] : values) layer->get_data()[pixel] = value;
    return layer->freeze();
}

inline std::shared_ptr<data::IData const> cube_item(std::uint64_t channels = 125) {
    auto array = data::GenericData<std::uint16_t>::create(50, 50, channels, data::MemoryFactory::host_args());
    std::fill_n(array->get_data(), 2500 * channels, std::uint16_t{100});
    auto wavelengths = std::make_shared<std::vector<std::uint32_t>>(channels, 500);
    return std::make_shared<data::ProcDataGen>(std::make_shared<data::Cube>(wavelengths, array->freeze()));
}

// A reference with a 16-bit cube and, when given, a flag layer.
inline std::shared_ptr<data::Measurement> reference_with(
    std::optional<std::map<std::size_t, std::uint16_t>> const& flags = std::map<std::size_t, std::uint16_t>{}) {
    auto m = hspex_test::measurement({"D50", "D-1"});
    m->addDataElement(data::literals::cube_name, {cube_item()});
    if (flags) m->addDataElement(data::literals::cube_info_name, {flag_layer(*flags)});
    return m;
}

// Everything logged at debug level and above while `body` runs.
inline std::vector<hspex_test::capturing_sink::entry> logged_during(std::function<void()> const& body) {
    auto const previous = get_global_loglevel();
    set_global_loglevel(common::level::debug);
    hspex_test::scoped_capture capture;
    body();
    set_global_loglevel(previous);
    return capture.entries();
}

inline bool has_text(std::vector<hspex_test::capturing_sink::entry> const& entries, common::level level,
                     std::string const& text) {
    return std::any_of(entries.begin(), entries.end(),
                       [&](auto const& entry) { return entry.level == level && entry.text == text; });
}

// The cube array and its extents stored under "cube"; null without one.
inline data::Cube const* stored_cube(data::Measurement const& m) {
    auto const found = m.getData().find(data::literals::cube_name);
    if (found == m.getData().end() || found->second.empty()) return nullptr;
    auto const* item = dynamic_cast<data::ProcDataGen const*>(found->second.front().get());
    return item ? item->get_const_cube().get() : nullptr;
}

inline std::vector<std::uint16_t> elements_of(data::IGenericData const& array) {
    auto const* values = static_cast<std::uint16_t const*>(array.get_const_anonymous());
    return {values, values + array.getRows() * array.getColumns() * array.getChannels()};
}

// Element (pixel (i, j), channel c) of D50's cube of the scene x + 2y.
inline std::vector<std::uint16_t> d50_expected_cube() {
    std::vector<std::uint16_t> cube;
    for (int i = 0; i < 50; ++i)
        for (int j = 0; j < 50; ++j)
            for (int c = 0; c < 125; ++c) cube.push_back(static_cast<std::uint16_t>(292 + 8 * i + 4 * j + c));
    return cube;
}

}  // namespace vexlar::mods::dunmarra::testing
