/*
 * Exercises xml_validator end to end against the embedded settings schema, through strings,
 * pugixml nodes and files. Tests build documents with settings_document and pass them to a
 * validator from settings_validator, then check the boolean verdict and, where it matters, the log
 * lines held by a scoped_capture. Documents that fail to parse or to conform are expected to give
 * false, whereas a schema that cannot be loaded must throw from the constructor. Two tests also
 * run a local_listener, whose connection flag shows whether validation tried to fetch something a
 * document refers to.
 */
#include "vexlar/common/xml_validator.hpp"

#include "vexlar/common/exceptions.hpp"

#include "hspex_test/capturing_sink.hpp"
#include "hspex_test/local_listener.hpp"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

using namespace vexlar::common;
using hspex_test::local_listener;

namespace {

xml_validator settings_validator() {
    return xml_validator(
        {{get_embedded_ressource__settings_xsd(), get_embedded_ressource__settings_xsd_len(), "settings"}});
}

std::string const settings_ns = library_namespace("/core/settings.xsd");

// Both arguments are pasted in unescaped, so `root_attributes` has to begin with a space to stay
// apart from the version attribute, and `body` may be deliberately invalid markup.
std::string settings_document(std::string const& body, std::string const& root_attributes = "") {
    return "<settings xmlns=\"" + settings_ns + "\" version=\"3.3.1\"" + root_attributes + ">" + body + "</settings>";
}

}  // namespace

TEST(XmlValidator, EmbeddedSchemasAreTheirFilesBytes) {
    // Building the string from pointer and length keeps the check on the exact embedded bytes,
    // without relying on a terminating zero.
    std::string const settings(get_embedded_ressource__settings_xsd(), get_embedded_ressource__settings_xsd_len());
    EXPECT_TRUE(settings.starts_with("\xEF\xBB\xBF<?xml "));
    EXPECT_NE(settings.find("targetNamespace=\"" + settings_ns + "\""), std::string::npos);
    EXPECT_NE(settings.find("unique_settings_prop"), std::string::npos);
    // Pins the literal namespace, since the other checks derive both sides from library_namespace
    // and would still pass if its prefix and the schema changed together.
    EXPECT_EQ(settings_ns, "http://hspex.example/core/settings.xsd");
    std::string const plugin(get_embedded_ressource__userplugin_xsd(), get_embedded_ressource__userplugin_xsd_len());
    EXPECT_TRUE(plugin.starts_with("\xEF\xBB\xBF<?xml "));
    EXPECT_NE(plugin.find(library_namespace("/user/plugin/userplugin.xsd")), std::string::npos);
}

TEST(XmlValidator, SettingsDocuments) {
    struct document_case {
        std::string name;
        std::string text;
        bool valid;
    };
    document_case const cases[] = {
        {"empty settings", settings_document(""), true},
        {"properties", settings_document(R"(<property id="a" value="1"/><property id="b"/>)"), true},
        {"one foreign child", settings_document(R"(<property id="a"><x:any xmlns:x="urn:x"><y/></x:any></property>)"),
         true},
        {"two children", settings_document(R"(<property id="a"><c/><d/></property>)"), false},
        {"text in property", settings_document(R"(<property id="a">text</property>)"), false},
        {"duplicate id", settings_document(R"(<property id="a" value="1"/><property id="a" value="2"/>)"), false},
        {"property without id", settings_document(R"(<property value="1"/>)"), false},
        {"unknown element", settings_document(R"(<other id="a"/>)"), false},
        {"no version", "<settings xmlns=\"" + settings_ns + "\"/>", false},
        {"no namespace", R"(<settings version="1"/>)", false},
        {"other namespace", R"(<settings xmlns="urn:other" version="1"/>)", false},
        {"malformed", "<settings", false},
        {"empty text", "", false},
    };
    auto validator = settings_validator();
    // One validator serves every case, so a rejected or malformed document must not affect the
    // verdict on the next; the name identifies the failing row.
    for (auto const& c : cases) EXPECT_EQ(validator.testString(c.text), c.valid) << c.name;
}

TEST(XmlValidator, ProblemsAreLoggedWithLineAndColumn) {
    auto validator = settings_validator();
    hspex_test::scoped_capture capture;
    EXPECT_FALSE(validator.testString(settings_document("\n<other/>")));
    auto const entries = capture.entries();
    ASSERT_FALSE(entries.empty());
    auto const& line = entries.front();
    EXPECT_EQ(line.level, level::error);
    EXPECT_EQ(line.channel, "hspex_libs");
    EXPECT_TRUE(line.text.starts_with("XML validation error: ")) << line.text;
    EXPECT_TRUE(line.text.find("(at line 2, column ") != std::string::npos) << line.text;
}

TEST(XmlValidator, ValidatesNodesAndFiles) {
    auto validator = settings_validator();
    pugi::xml_document document;
    ASSERT_TRUE(document.load_string(settings_document(R"(<property id="a" value="1"/>)").c_str()));
    EXPECT_TRUE(validator.testNode(document.document_element()));
    EXPECT_FALSE(validator.testNode(pugi::xml_node()));

    auto const path = std::filesystem::temp_directory_path() / "hspex_validator_file.settings";
    for (bool const valid : {true, false}) {
        // The temporary stream is destroyed at the end of this statement, which flushes and closes
        // the file before testPath reads it. Opening it again truncates, so the second pass
        // replaces the valid document with a root that has neither namespace nor version.
        std::ofstream(path) << (valid ? settings_document("") : std::string("<settings/>"));
        hspex_test::scoped_capture capture;
        EXPECT_EQ(validator.testPath(path.string()), valid);
        // Only the last message is compared, as details of a failure may be logged before the
        // final verdict.
        EXPECT_EQ(capture.texts().back(), valid ? "XML file validated against the schema successfully"
                                                : "XML file doesn't conform to the schema");
    }
    std::filesystem::remove(path);
    // A path that cannot be opened counts as a failed validation and must not throw.
    EXPECT_FALSE(validator.testPath((std::filesystem::temp_directory_path() / "hspex_no_such_file.xml").string()));
}

TEST(XmlValidator, UnloadableSchemaRaises) {
    std::string const broken = "<not a schema";
    EXPECT_THROW(xml_validator({{broken.data(), broken.size(), "broken"}}), exception_parse_error);
}

TEST(XmlValidator, SchemaLocationInADocumentOpensNoConnection) {
    local_listener listener;
    auto validator = settings_validator();
    // The location pairs the real settings namespace with a listener address, so following the
    // hint would show up as a connection. The valid and invalid bodies together prove that the
    // embedded schema still decides the result.
    std::string const location = " xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" xsi:schemaLocation=\"" +
                                 settings_ns + " " + listener.url("/settings.xsd") + "\"";
    EXPECT_TRUE(validator.testString(settings_document(R"(<property id="a" value="1"/>)", location)));
    EXPECT_FALSE(validator.testString(settings_document(R"(<other/>)", location)));
    // A foreign namespace with a remote schema is not fetched either, so nothing declares it.
    std::string const foreign = R"(<r xmlns="urn:foreign" xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance" )"
                                R"(xsi:schemaLocation="urn:foreign )" +
                                listener.url("/foreign.xsd") + R"("/>)";
    EXPECT_FALSE(validator.testString(foreign));
    EXPECT_FALSE(listener.was_connected());
}

TEST(XmlValidator, DocumentTypeDeclarationsAreRefused) {
    local_listener listener;
    auto const secret_file = std::filesystem::temp_directory_path() / "hspex_validator_entity.txt";
    std::ofstream(secret_file) << "secret";
    // The three texts cover an external DTD, an entity read from a local file, and nested
    // entities: `a` is 10 characters, `b` 100, `c` 1,000 and `d` 10,000. The first wraps a body
    // that is valid on its own, so its rejection must come from the declaration.
    std::string const hostile[] = {
        "<!DOCTYPE settings SYSTEM \"" + listener.url("/x.dtd") + "\">" + settings_document(""),
        "<!DOCTYPE settings [<!ENTITY e SYSTEM \"file://" + secret_file.string() + "\">]>" +
            settings_document("<property id=\"&e;\"/>"),
        "<!DOCTYPE settings [<!ENTITY a \"aaaaaaaaaa\"><!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;\">"
        "<!ENTITY c \"&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;\"><!ENTITY d \"&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;\">]>" +
            settings_document("<property id=\"&d;\"/>"),
    };
    auto validator = settings_validator();
    for (auto const& text : hostile) {
        // A fresh capture for each text makes every refusal produce its own log entry; an earlier
        // one cannot satisfy the check.
        hspex_test::scoped_capture capture;
        EXPECT_FALSE(validator.testString(text)) << text;
        EXPECT_FALSE(capture.entries().empty());
    }
    EXPECT_FALSE(listener.was_connected());
    EXPECT_TRUE(validator.testString(settings_document("")));  // the parser is still usable
    std::filesystem::remove(secret_file);
}
