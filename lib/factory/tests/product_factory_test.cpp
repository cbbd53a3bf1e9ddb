/*
 * Checks how product_factory turns a product element into a module: it looks up the plugin
 * attribute in the registry, runs the generator found there and logs the steps. A missing plug-in
 * or a std::exception gives a null pointer plus log lines, while a null node and other thrown
 * types reach the caller. The factory is a process-wide singleton, so tests that compare log texts
 * create it before they start capturing.
 */
#include "test_modules.hpp"

#include "vexlar/common/exceptions.hpp"
#include "vexlar/factory/product_factory.hpp"
#include "vexlar/mods/simproduct/simproduct.hpp"

#include "hspex_test/capturing_sink.hpp"
#include "hspex_test/fresh_process.hpp"

#include <algorithm>
#include <future>

#include <gtest/gtest.h>

namespace vexlar::mods {
namespace {

using hspex_test::scoped_capture;

// Owns the parsed document. A pugi node is only a handle into it, so the element has to outlive
// any use of node().
struct product_element {
    explicit product_element(std::string const& attributes) {
        // The attributes follow "<product" directly, so a non-empty text must begin with a space.
        EXPECT_TRUE(
            document.load_string(("<product" + attributes + "><property id=\"x\" value=\"1\"/></product>").c_str()));
    }
    pugi::xml_node node() const { return document.document_element(); }
    pugi::xml_document document;
};

TEST(ProductFactory, BuildsTheSimulatedProduct) {
    factory::test::register_test_modules();
    // The first call builds the factory and announces the registered modules. Done here, it keeps
    // those lines out of the capture below.
    product_factory::getInstance();
    product_element const element(R"( plugin="SIMPRODUCT" displayName="Sim")");
    scoped_capture capture;
    auto const product = product_factory::getInstance().getProduct(element.node());
    EXPECT_NE(std::dynamic_pointer_cast<simproduct::Simproduct>(product), nullptr);
    EXPECT_EQ(capture.texts(), (std::vector<std::string>{"loading node name=Sim", "done node name=Sim"}));
}

TEST(ProductFactory, ModulesThatCannotBeBuiltAreEmptyAndLogged) {
    factory::test::register_test_modules();
    product_factory::getInstance();
    struct failing {
        std::string attributes;
        std::vector<std::string> lines;  // after "loading node name=..."
    };
    std::string const failed = "Failed to load node";
    // The second case has no plugin attribute, so the name is empty and the expected line has two
    // spaces after "plug-in".
    for (failing const& each : std::vector<failing>{
             {R"( plugin="baltora1" displayName="B")",
              {"plug-in baltora1 not found (shared lib missing or currpted?)", failed, "plug-in/mod exception"}},
             {R"( displayName="B")",
              {"plug-in  not found (shared lib missing or currpted?)", failed, "plug-in/mod exception"}},
             {R"( plugin="STD_FAILURE" displayName="B")",
              {"std::exception details: refused", failed, "Caught std::exception."}},
         }) {
        product_element const element(each.attributes);
        scoped_capture capture;
        EXPECT_EQ(product_factory::getInstance().getProduct(element.node()), nullptr) << each.attributes;
        std::vector<std::string> expected{"loading node name=B"};
        expected.insert(expected.end(), each.lines.begin(), each.lines.end());
        EXPECT_EQ(capture.texts(), expected) << each.attributes;
    }
}

// The null node is refused before anything is logged. OTHER_FAILURE throws an int, which is no
// std::exception and so is not turned into a null pointer.
TEST(ProductFactory, ANullNodeRaisesAndOtherThrowsPassThrough) {
    factory::test::register_test_modules();
    product_factory::getInstance();
    {
        scoped_capture capture;
        try {
            product_factory::getInstance().getProduct(pugi::xml_node());
            ADD_FAILURE() << "no exception";
        } catch (common::exception_parse_error const& error) {
            EXPECT_EQ(get_msgid(error.message), "Node was empty");
        }
        EXPECT_TRUE(capture.texts().empty());
    }
    product_element const element(R"( plugin="OTHER_FAILURE")");
    EXPECT_THROW(product_factory::getInstance().getProduct(element.node()), int);
}

TEST(ProductFactory, IsBuiltOnceAndAnnouncesEachRegisteredModuleOnce) {
    // Needs a process in which the factory does not exist yet, since the announcement is made
    // while it is built. Only the simulated product is registered, so exactly one line is
    // expected.
    HSPEX_IN_FRESH_PROCESS({
        simproduct::register_module();
        scoped_capture capture;
        std::vector<std::future<product_factory*>> callers;
        for (int i = 0; i < 8; ++i)
            callers.push_back(std::async(std::launch::async, [] { return &product_factory::getInstance(); }));
        for (auto& caller : callers) EXPECT_EQ(caller.get(), &product_factory::getInstance());
        EXPECT_EQ(capture.texts(), std::vector<std::string>{"announce MODS_PRODUCT_SIMPRODUCT (SIMPRODUCT)"});
    });
}

// The summary does not follow the registry: the fake modules never appear in it, and the text is
// the same before and after registering and building.
TEST(ProductFactory, TheSummaryNamesTheProductModulesOfTheLibrary) {
    std::string const expected =
        "Product Mods loaded: 'MODS_PRODUCT_BALTORA MODS_PRODUCT_KESTRELON "
        "MODS_PRODUCT_SIMPRODUCT MODS_PRODUCT_DUNMARRA'";
    EXPECT_EQ(std::string(product_factory::getInstance()), expected);
    factory::test::register_test_modules();
    product_element const element(R"( plugin="SIMPRODUCT")");
    product_factory::getInstance().getProduct(element.node());
    EXPECT_EQ(std::string(product_factory::getInstance()), expected);
}

}  // namespace
}  // namespace vexlar::mods
