/*
 * Checks the simulated product both as it comes from its generator and with hooks set. Two helpers
 * build the inputs: a measurement holding one text element, and a module made from a small XML
 * element. The tests then cover the fixed product data, the dates shared across modules, the calls
 * that must leave a measurement alone, and the way hooks receive arguments and return results. The
 * dates are process-wide, so the order of the first calls to them matters.
 */
#include "vexlar/data/Measurement.h"
#include "vexlar/data/StringData.h"
#include "vexlar/mods/simproduct/simproduct.hpp"

#include "hspex_test/eventually.hpp"
#include "hspex_test/measurement.hpp"

#include <chrono>

#include <gtest/gtest.h>

namespace vexlar::mods::simproduct {
namespace {

using data::CalibrationType::CalibrationType;

// Holds a single element under "note" and no cube, so a test can tell an untouched measurement
// from a changed one.
std::shared_ptr<data::Measurement> measurement() {
    auto made = hspex_test::measurement({"simproduct", "1234"}, 12.5);
    made->addDataElement("note", {std::shared_ptr<data::IData const>(new data::StringData("kept"),
                                                                     &data::ForeignDelete::static_release)});
    return made;
}

std::shared_ptr<Simproduct> module() {
    pugi::xml_document document;
    document.load_string(R"(<product plugin="SIMPRODUCT" displayName="x"><property id="a" value="b"/></product>)");
    auto made = Simproduct::generate(document.document_element());
    // The cast back to the concrete type gives access to the hooks, which the interface lacks; it
    // yields null for any other type. The XML document dies on return, which is fine because the
    // module keeps nothing of the element.
    return std::dynamic_pointer_cast<Simproduct>(made);
}

TEST(Simproduct, ProductDataIsFixedAndNewOnEveryCall) {
    pugi::xml_document empty;
    // The second module comes from an empty document, which has no product element at all, to show
    // that the generator needs none.
    for (auto const& product : {module(), std::dynamic_pointer_cast<Simproduct>(Simproduct::generate(empty))}) {
        ASSERT_NE(product, nullptr);
        auto const first = product->get_ProductData();
        auto const second = product->get_ProductData();
        // Both results are still held here, so their addresses can only be equal if the same
        // object was returned twice.
        EXPECT_NE(first, second);
        EXPECT_EQ(first->name, "simproduct");
        EXPECT_EQ(first->serial_number, "1234");
        EXPECT_EQ(second->serial_number, "1234");
    }
}

TEST(Simproduct, AProductElementWithANameThatIsNotUtf8Loads) {
    pugi::xml_document document;
    // The bytes 0xFF and 0xFE occur in no valid UTF-8 text.
    ASSERT_TRUE(document.load_string("<product plugin=\"SIMPRODUCT\" displayName=\"S\xff\xfe\"/>"));
    std::shared_ptr<IProduct> product;
    ASSERT_NO_THROW(product = Simproduct::generate(document.document_element()));
    ASSERT_NE(product, nullptr);
    EXPECT_EQ(product->get_ProductData()->name, "simproduct");
}

TEST(Simproduct, OneDatePerKindForAllModulesAndTheRadiometricOneNoEarlier) {
    auto const one = module();
    auto const other = module();
    // Copies the value, not the pointer, so that the last check would notice a date changed in
    // place.
    auto const calibration = *one->getCalibrationDate();
    EXPECT_EQ(other->getCalibrationDate(), one->getCalibrationDate());
    // The wall clock moves on before the radiometric date is first asked for; the calibration date stays.
    ASSERT_TRUE(hspex_test::eventually([&] { return std::chrono::system_clock::now() > calibration; }));
    // Must stay the first request for this date: asked for before the calibration date, it would
    // be the earlier one and the comparison below would fail.
    auto const radiometric = other->getRadiometricCalib();
    ASSERT_NE(radiometric, nullptr);
    EXPECT_GE(*radiometric, calibration);
    EXPECT_EQ(one->getRadiometricCalib(), radiometric);
    EXPECT_EQ(*one->getCalibrationDate(), calibration);
}

TEST(Simproduct, WithoutHooksNothingChanges) {
    auto const product = module();
    auto const original = measurement();
    auto const reference = measurement();
    // Copies only the shared pointer, so both names refer to one object. Comparing the pointers
    // later reveals a replacement, while a change in place shows only in the contents.
    auto processed = original;
    product->calcPreview(processed, reference.get());
    product->cubalize_raw(processed, nullptr);
    product->cubalize_ds(processed, reference.get(), nullptr);
    product->cubalize_ref(processed, reference.get(), reference.get(), nullptr, nullptr);
    product->cubalize_sprad(processed, nullptr, nullptr, nullptr, nullptr);
    for (auto type :
         {CalibrationType::Dark, CalibrationType::White, CalibrationType::SpectralRadiance, CalibrationType::Distance})
        EXPECT_FALSE(product->processCalibration(processed, type, nullptr)) << int(type);
    // A negative distance is accepted as well, since the argument is never looked at.
    EXPECT_TRUE(product->calcDistanceCalib(-5.0, processed));
    auto const metrics = product->calcExposureMetrics(processed);
    EXPECT_EQ(metrics.intensityDeviation, 0.0);
    EXPECT_EQ(metrics.overExposureFraction, 0.0);
    product->calcPan(processed, true);
    product->cubalize_raw_internal(processed, 3);
    std::vector<double> coefficients{1.5};
    EXPECT_EQ(product->calc_correction(nullptr, nullptr, nullptr, nullptr, coefficients), nullptr);
    // The vector is passed by non-const reference, so it is checked for changes too.
    EXPECT_EQ(coefficients, std::vector<double>{1.5});
    EXPECT_EQ(product->calc_ff(nullptr, nullptr), nullptr);
    // The six values are unsigned and cannot cancel out, so short of wrap-around a sum of 0 means
    // that each is 0.
    EXPECT_EQ(product->get_panTransformedSizeX() + product->get_panTransformedSizeY() +
                  product->get_specTransformedSizeX() + product->get_specTransformedSizeY() +
                  product->calculateTransformedPanArrayIndex(7, 9) +
                  product->calculateTransformedSpecArrayIndexXY(7, 9),
              0u);

    EXPECT_EQ(processed, original);
    ASSERT_EQ(processed->getData().size(), 1u);
    EXPECT_EQ(processed->getData().at("note").size(), 1u);
    EXPECT_FALSE(processed->has_cube());
}

TEST(Simproduct, HooksGetTheArgumentsAndMayReplaceTheMeasurement) {
    auto const product = module();
    auto const dark = measurement();
    std::vector<CalibrationType> types;
    // Answers true only when the distance is the dark measurement, which makes the result prove
    // that the argument arrived. It captures locals by reference, so it may run only while they
    // live.
    product->processCalibration_hook = [&](Simproduct::measurement_ptr&, CalibrationType type,
                                           Simproduct::reference distance) {
        types.push_back(type);
        return distance == dark.get();
    };
    auto const replacement = measurement();
    product->cubalize_ds_hook = [&](Simproduct::measurement_ptr& processed, Simproduct::reference given_dark,
                                    Simproduct::reference) {
        EXPECT_EQ(given_dark, dark.get());
        // Assigns through the reference to the caller's own pointer, which is how a hook hands
        // back a different measurement.
        processed = replacement;
    };

    auto processed = measurement();
    EXPECT_TRUE(product->processCalibration(processed, CalibrationType::Distance, dark.get()));
    // The null distance differs from the dark measurement, so the hook answers false; its entry in
    // the list of types shows that it ran, as a missing hook would give false too.
    EXPECT_FALSE(product->processCalibration(processed, CalibrationType::White, nullptr));
    EXPECT_EQ(types, (std::vector<CalibrationType>{CalibrationType::Distance, CalibrationType::White}));
    product->cubalize_ds(processed, dark.get(), nullptr);
    EXPECT_EQ(processed, replacement);
}

}  // namespace
}  // namespace vexlar::mods::simproduct
