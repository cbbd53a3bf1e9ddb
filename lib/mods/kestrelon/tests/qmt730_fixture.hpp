#pragma once
// Kestrelon modules built from generated calibrations, and measurements of their camera, for the module's tests.
#include "vexlar/mods/kestrelon/qmt730.hpp"

#include "vexlar/common/exceptions.hpp"
#include "vexlar/common/log.hpp"
#include "vexlar/common/settings_file.hpp"
#include "vexlar/data/Cube.h"
#include "vexlar/data/GenericData.h"
#include "vexlar/data/Measurement.h"
#include "vexlar/data/MeasurementTools.h"
#include "vexlar/data/ProcDataGen.h"
#include "vexlar/data/StringData.h"

#include "hspex_test/capturing_sink.hpp"
#include "hspex_test/kestrelon_calibration.hpp"
#include "hspex_test/measurement.hpp"

#include <algorithm>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <pugixml.hpp>

namespace vexlar::mods::kestrelon::testing {

namespace gen = hspex_test::kestrelon;

// The product element of a calibration, parsed; changes go to `product()` before the module is built.
struct product_document {
    explicit product_document(gen::calibration const& c) {
        EXPECT_TRUE(document.load_string(gen::init_xml(c).c_str()));
    }
    pugi::xml_node product() const { return document.child("configuration").child("product"); }
    void set(char const* id, std::string const& value) const {
        pugi::xml_node property = product().find_child_by_attribute("property", "id", id);
        if (!property) {
            property = product().append_child("property");
            property.append_attribute("id") = id;
            property.append_attribute("value");
        }
        property.attribute("value") = value.c_str();
    }
    void remove(char const* id) const {
        product().remove_child(product().find_child_by_attribute("property", "id", id));
    }

    pugi::xml_document document;
};

inline std::shared_ptr<QMT730> module_of(pugi::xml_node const& product) {
    return std::dynamic_pointer_cast<QMT730>(QMT730::generate(product));
}

inline std::shared_ptr<QMT730> module_of(gen::calibration const& c) { return module_of(product_document(c).product()); }

// A measurement of the calibration's camera holding its spectral frame and, when given, its pan frame.
inline std::shared_ptr<data::Measurement> shot(gen::calibration const& c, cv::Mat const& raw, cv::Mat const& pan = {}) {
    auto made = hspex_test::measurement({c.display_name, c.serial_number});
    if (!raw.empty()) made->addDataElement(c.spec_channel_id, {data::genericdata_from_mat(raw)});
    if (!pan.empty()) made->addDataElement(c.pan_channel_id, {data::genericdata_from_mat(pan)});
    return made;
}

// The typed array of the first item under `name`, or of the cube item under it; null when there is none.
template <class T>
std::shared_ptr<data::GenericData<T const> const> array_of(data::Measurement const& m, std::string const& name) {
    auto const found = m.getData().find(name);
    if (found == m.getData().end() || found->second.empty()) return nullptr;
    if (auto const item = std::dynamic_pointer_cast<data::ProcDataGen const>(found->second.front()))
        return std::dynamic_pointer_cast<data::GenericData<T const> const>(item->get_const_cube()->data);
    return std::dynamic_pointer_cast<data::GenericData<T const> const>(found->second.front());
}

// The cube of the item "cube"; null when there is none.
inline std::shared_ptr<data::Cube const> cube_of(data::Measurement const& m) {
    auto const found = m.getData().find("cube");
    if (found == m.getData().end() || found->second.empty()) return nullptr;
    auto const item = std::dynamic_pointer_cast<data::ProcDataGen const>(found->second.front());
    return item ? item->get_const_cube() : nullptr;
}

template <class T>
std::vector<T> values_of(data::Measurement const& m, std::string const& name) {
    auto const array = array_of<T>(m, name);
    if (!array) return {};
    return std::vector<T>(array->get_data(), array->get_data() + array->length());
}

// The text of the string item under `name`; empty when there is none.
inline std::string text_of(data::Measurement const& m, std::string const& name) {
    auto const found = m.getData().find(name);
    if (found == m.getData().end() || found->second.empty()) return "";
    auto const item = std::dynamic_pointer_cast<data::StringData const>(found->second.front());
    return item ? item->get_text() : "";
}

inline std::vector<std::string> names_of(data::Measurement const& m) {
    std::vector<std::string> names;
    for (auto const& [name, items] : m.getData()) names.push_back(name);
    return names;
}

inline bool contains(std::vector<std::string> const& texts, std::string const& text) {
    return std::find(texts.begin(), texts.end(), text) != texts.end();
}

inline std::string message_of(common::exception_base const& error) { return get_msgid(error.message); }

// Debug lines captured from here on.
struct debug_capture {
    debug_capture() { set_global_loglevel(common::level::debug); }
    hspex_test::scoped_capture capture;
    std::vector<std::string> texts() const { return capture.texts(); }
};

// Sets process-wide settings; for fresh processes only.
inline void set_settings(std::vector<std::pair<std::string, std::string>> const& properties) {
    for (auto const& [id, value] : properties) common::settings_file::instance("").force_property(id, value);
}

}  // namespace vexlar::mods::kestrelon::testing
