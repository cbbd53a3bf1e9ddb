#include "vexlar/userplugin/userplugin.hpp"

#include "vexlar/common/exceptions.hpp"
#include "vexlar/common/settings_file.hpp"

#include "display_fixture.hpp"
#include "plugin_documents.hpp"

#include "hspex_test/arrays.hpp"
#include "hspex_test/capturing_sink.hpp"
#include "hspex_test/fresh_process.hpp"
#include "hspex_test/local_listener.hpp"
#include "hspex_test/watchdog.hpp"

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vexlar::userplugin {
namespace {

using common::level;
using hspex_test::capturing_sink;
using test::expect_refused;
using test::plugin_document;

std::string const gray_of_value = "<gray><value>1</value></gray>";

// The errors and warnings captured; first uses in a process also log at debug level.
std::vector<capturing_sink::entry> problems(hspex_test::scoped_capture const& capture) {
    auto entries = capture.entries();
    std::erase_if(entries, [](capturing_sink::entry const& entry) { return entry.level > level::warning; });
    return entries;
}

TEST(userplugin, refuses_texts_that_are_no_plugin_document) {
    expect_refused<common::exception_invalid_argument>([] { Userplugin<unsigned char>(""); },
                                                       "Could not load user plug-in.");
    expect_refused<common::exception_invalid_argument>([] { Userplugin<unsigned char>("<userplugin>"); },
                                                       "Could not load user plug-in.");
    std::string const without_namespace =
        "<userplugin><configuration name=\"p\" plugin_version=\"1\" required_engine_version=\"3.2.0\">" +
        gray_of_value + "</configuration></userplugin>";
    std::string const lower_case_colour =
        plugin_document("<labeled><value>1</value><assign channel=\"1\" color=\"#80008a\"/></labeled>");
    for (auto const& text : {without_namespace, lower_case_colour}) {
        SCOPED_TRACE(text);
        expect_refused<common::exception_parse_error>([&] { Userplugin<unsigned char>{text}; },
                                                      "User plug-in does not comply with schema definition.");
    }
    std::string const prefixed = "<p:userplugin xmlns:p=\"" + common::library_namespace("/user/plugin/userplugin.xsd") +
                                 "\"><p:configuration name=\"p\" plugin_version=\"1\" "
                                 "required_engine_version=\"3.2.0\"><p:gray><p:value>1</p:value></p:gray>"
                                 "</p:configuration></p:userplugin>";
    for (auto const& text : {prefixed, plugin_document(gray_of_value, "3.2"), plugin_document(gray_of_value, "3")}) {
        SCOPED_TRACE(text);
        expect_refused<common::exception_parse_error>([&] { Userplugin<unsigned char>{text}; },
                                                      "User plug-in has malformed XML.");
    }
}

TEST(userplugin, refuses_a_newer_engine_version_after_logging_why) {
    std::string const newer =
        "User plug-in appears to require a newer engine version (3.2.1) than installed. Update "
        "software to resolve this issue.";
    std::string const unsupported = "Unsupported user plug-in engine version. Current engine version is: 3.2.0.";
    struct version_case {
        char const* version;
        std::vector<std::string> logged;
    };
    version_case const cases[] = {{"3.2.1", {newer, unsupported}}, {"3.3.0", {unsupported}}, {"4.0.0", {unsupported}}};
    for (auto const& c : cases) {
        SCOPED_TRACE(c.version);
        hspex_test::scoped_capture capture;
        expect_refused<common::exception_incompatible_version>(
            [&] { Userplugin<unsigned char>{plugin_document(gray_of_value, c.version)}; }, "version incompatible");
        std::vector<capturing_sink::entry> expected;
        for (auto const& text : c.logged) expected.push_back({level::error, text, "hspex_libs"});
        EXPECT_EQ(problems(capture), expected);
    }
}

TEST(userplugin, loads_every_version_up_to_its_own) {
    for (char const* version : {"2.2.1", "2.3.0", "2.9.9", "3.1.7", "3.2.0", "03.02.00"}) {
        SCOPED_TRACE(version);
        EXPECT_NO_THROW(Userplugin<unsigned char>{plugin_document(gray_of_value, version)});
    }
    EXPECT_EQ(Userplugin<unsigned char>::getEngineVersion(), "3.2.0");
}

TEST(userplugin, its_text_is_the_one_logged_at_load_and_its_name_the_configurations) {
    set_global_loglevel(level::debug);
    hspex_test::scoped_capture capture;
    Userplugin<unsigned char> const plugin(plugin_document(gray_of_value, "3.2.0", "ndvi.v2"));
    auto const texts = capture.texts();
    ASSERT_FALSE(texts.empty());
    EXPECT_EQ(texts.back(), plugin.to_string());
    EXPECT_EQ(plugin.to_string(), "(img) := {Gray: 1.000000 }\n");
    EXPECT_EQ(plugin.name, "ndvi.v2");
}

// What the schema admits and the engine refuses when it builds the tree.
TEST(userplugin, refuses_what_the_schema_admits_but_the_tree_cannot_build) {
    std::string const inputs = R"(<input id="c" type="color">#800080</input><input id="m" type="colormap">jet</input>
        <input id="s" type="scalar">1</input>)";
    expect_refused<common::exception_xml_error>(
        [&] {
            Userplugin<unsigned char>{
                plugin_document("<output_data><classifier><resource>r</resource></classifier></output_data>")};
        },
        "Unknown classification engine.");
    expect_refused<common::exception_xml_error>(
        [&] { Userplugin<unsigned char>{plugin_document("<output_data><variable/></output_data>")}; },
        "Error while parsing user plug-in, invalid XML data.");
    for (char const* ref : {"c", "m"}) {
        expect_refused<common::exception_xml_error>(
            [&] {
                Userplugin<unsigned char>{
                    plugin_document(inputs + "<output_data><variable ref=\"" + ref + "\"/></output_data>")};
            },
            "Error while parsing user plug-in, operator 'Variable', invalid data type.");
    }
    expect_refused<common::exception_xml_error>(
        [&] {
            Userplugin<unsigned char>{plugin_document(
                inputs + "<output_image><gray ref_colormap=\"s\"><value>1</value></gray></output_image>")};
        },
        "Error while parsing user plug-in, referenced colormap input is not a colormap, invalid XML data.");
    for (std::string const loop : {R"(<evaluate id="e1"><variable ref="e2"/></evaluate>
                                      <evaluate id="e2"><variable ref="e1"/></evaluate>)",
                                   R"(<evaluate id="e1"><variable ref="e1"/></evaluate>)"}) {
        expect_refused<common::exception_xml_error>(
            [&] {
                Userplugin<unsigned char>{plugin_document(loop + "<output_data><variable ref=\"e1\"/></output_data>")};
            },
            "User plug-in: Algortihm loop detected. Terminating calculation.");
    }
}

// A named pipe that blocks whoever opens it for reading while nobody writes: a load that opened it would not
// return.
struct fifo {
    fifo() {
        std::filesystem::remove(path);
        EXPECT_EQ(::mkfifo(path.c_str(), 0600), 0);
    }
    ~fifo() { std::filesystem::remove(path); }
    std::filesystem::path const path = std::filesystem::temp_directory_path() / "hspex_plugin_fifo";
};

TEST(userplugin, a_document_opens_no_file_and_no_connection_it_names) {
    hspex_test::local_listener listener;
    fifo const pipe;
    std::string const xsi = " xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" ";
    std::string const ns = common::library_namespace("/user/plugin/userplugin.xsd");
    std::string const body = "<configuration name=\"p\" plugin_version=\"1\" required_engine_version=\"3.2.0\">" +
                             gray_of_value + "</configuration></userplugin>";
    std::string const hostile[] = {
        "<userplugin xmlns=\"" + ns + "\"" + xsi + "xsi:schemaLocation=\"" + ns + " " +
            listener.url("/userplugin.xsd") + "\">" + body,
        "<userplugin xmlns=\"" + ns + "\"" + xsi + "xsi:schemaLocation=\"" + ns + " file://" + pipe.path.string() +
            "\">" + body,
        "<userplugin xmlns=\"" + ns + "\"" + xsi + "xsi:noNamespaceSchemaLocation=\"" + pipe.path.string() + "\">" +
            body,
        "<!DOCTYPE userplugin SYSTEM \"" + pipe.path.string() + "\">" + plugin_document(gray_of_value),
        "<!DOCTYPE userplugin SYSTEM \"" + listener.url("/userplugin.dtd") + "\">" + plugin_document(gray_of_value),
        "<!DOCTYPE userplugin [<!ENTITY e SYSTEM \"file://" + pipe.path.string() + "\">]>" +
            plugin_document("<input id=\"s\" type=\"scalar\">&e;</input>" + gray_of_value),
        "<!DOCTYPE userplugin [<!ENTITY e SYSTEM \"file://" + pipe.path.string() + "\">]>" +
            plugin_document(gray_of_value, "3.2.0", "&e;"),
    };
    for (auto const& text : hostile) {
        SCOPED_TRACE(text);
        hspex_test::within_watchdog<bool>([&] {
            try {
                Userplugin<unsigned char> const plugin(text);
            } catch (common::exception_base const&) {}
            return true;
        });
    }
    EXPECT_FALSE(listener.was_connected());
}

// Each refusal comes before the work it protects, names its limit in the log and takes no time to speak of.
TEST(userplugin, refuses_documents_beyond_its_limits_quickly) {
    std::string const long_comment = "<!--" + std::string(1100 * 1024, 'x') + "-->";
    struct limit_case {
        char const* name;
        std::string text;
        std::string logged;
        std::function<void(std::string const&)> refused;
    };
    limit_case const cases[] = {
        {"a text of 1.1 MiB", plugin_document(long_comment + gray_of_value),
         "User plug-in text is larger than 1048576 bytes.",
         [](std::string const& text) {
             expect_refused<common::exception_invalid_argument>([&] { Userplugin<unsigned char>{text}; },
                                                                "Could not load user plug-in.");
         }},
        {"70 nested operators", plugin_document("<output_data>" + test::nested_operators(70) + "</output_data>"),
         "User plug-in elements nest deeper than 64 levels.",
         [](std::string const& text) {
             expect_refused<common::exception_parse_error>([&] { Userplugin<unsigned char>{text}; },
                                                           "User plug-in does not comply with schema definition.");
         }},
        {"a chain of 70 evaluates",
         plugin_document(test::evaluate_chain(70) + "<output_data><variable ref=\"e0\"/></output_data>"),
         "User plug-in calculations nest deeper than 64 levels.",
         [](std::string const& text) {
             expect_refused<common::exception_xml_error>([&] { Userplugin<unsigned char>{text}; },
                                                         "Error while parsing user plug-in, invalid XML data.");
         }},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        hspex_test::scoped_capture capture;
        auto const start = std::chrono::steady_clock::now();
        c.refused(c.text);
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
        EXPECT_EQ(problems(capture), (std::vector<capturing_sink::entry>{{level::error, c.logged, "hspex_libs"}}));
    }
    // Within the limits the same shapes pass.
    EXPECT_NO_THROW(
        Userplugin<unsigned char>{plugin_document("<output_data>" + test::nested_operators(58) + "</output_data>")});
    EXPECT_NO_THROW(Userplugin<unsigned char>{
        plugin_document(test::evaluate_chain(60) + "<output_data><variable ref=\"e0\"/></output_data>")});
}

// The fuzz target starts from these documents: they load and evaluate, except the ones named as refused.
TEST(userplugin, loads_and_evaluates_the_documents_of_the_fuzz_corpus) {
    data::Cube const cube(std::make_shared<std::vector<uint32_t>>(std::vector<uint32_t>{500, 550, 600}),
                          hspex_test::array_of<float>(std::vector<float>(12, 1.0F), 2, 3)->freeze());
    int loaded = 0;
    for (auto const& entry : std::filesystem::directory_iterator(HSPEX_USERPLUGIN_CORPUS)) {
        SCOPED_TRACE(entry.path().string());
        std::ifstream stream(entry.path());
        std::string const text{std::istreambuf_iterator<char>(stream), std::istreambuf_iterator<char>()};
        if (entry.path().filename().string().starts_with("refused_")) {
            EXPECT_THROW(Userplugin<unsigned char>{text}, common::exception_base);
            continue;
        }
        Userplugin<unsigned char> const plugin(text);
        EXPECT_FALSE(plugin.evaluate(&cube).empty());
        ++loaded;
    }
    EXPECT_GE(loaded, 5);
}

// A range, arithmetic on it and a gray image of it, on a 16-bit cube of 2 × 2 pixels at 500, 550 and 600 nm with
// element (p, c) = 10c + p.
void expect_the_range_plugin() {
    Userplugin<unsigned char> const plugin(plugin_document(R"(<input id="lo" type="wavelength">500</input>
        <input id="hi" type="wavelength">600</input>
        <evaluate id="m"><range ref_min="lo" ref_max="hi"/></evaluate>
        <output_image id="img"><gray colormap="gray" min="0" max="255"><variable ref="m"/></gray></output_image>
        <output_data id="avg"><operator type="subtract"><variable ref="m"/><value>2</value></operator></output_data>)"));
    EXPECT_EQ(plugin.to_string(),
              "m:= avg(CUBE(500.000000 : 600.000000 nm))\navg(output_variable) := ( @m - 2.000000 "
              ")\nimg(img) := {Gray: @m }\n");
    std::vector<uint16_t> values;
    for (uint16_t p = 0; p < 4; ++p)
        for (uint16_t c = 0; c < 3; ++c) values.push_back(static_cast<uint16_t>(10 * c + p));
    data::Cube const cube(std::make_shared<std::vector<uint32_t>>(std::vector<uint32_t>{500, 550, 600}),
                          hspex_test::array_of<uint16_t>(values, 2, 3)->freeze(), 2, 16);
    auto const outputs = plugin.evaluate(&cube);
    ASSERT_EQ(outputs.size(), 2U);
    EXPECT_EQ(outputs[0].id, "avg");
    EXPECT_EQ(outputs[0].kind, 1);
    EXPECT_TRUE(outputs[0].show);
    EXPECT_EQ(std::vector<uint64_t>(outputs[0].data->size(), outputs[0].data->size() + 3),
              (std::vector<uint64_t>{2, 2, 1}));
    EXPECT_EQ(hspex_test::values_of<float>(*outputs[0].data), (std::vector<float>{8, 9, 10, 11}));
    EXPECT_EQ(outputs[1].id, "img");
    EXPECT_EQ(outputs[1].kind, 0);
    EXPECT_TRUE(outputs[1].show);
    EXPECT_EQ(hspex_test::values_of<uint8_t>(*outputs[1].data),
              (std::vector<uint8_t>{10, 10, 10, 11, 11, 11, 12, 12, 12, 13, 13, 13}));
}

TEST(userplugin, evaluates_a_range_with_arithmetic_and_an_image_on_the_gpu_path) { expect_the_range_plugin(); }

TEST(userplugin, evaluates_a_range_with_arithmetic_and_an_image_on_the_cpu) {
    HSPEX_IN_FRESH_PROCESS({
        common::settings_file::instance("").force_property("userplugins_computation_target_device", "cpu");
        expect_the_range_plugin();
    });
}

}  // namespace
}  // namespace vexlar::userplugin
