// The plug-in schema as the library embeds it: it loads under Xerces' full schema checking, and it admits and
// refuses documents by its types and identity constraints.
#include "vexlar/common/xml_validator.hpp"

#include "plugin_documents.hpp"

#include <xercesc/framework/MemBufInputSource.hpp>
#include <xercesc/parsers/XercesDOMParser.hpp>
#include <xercesc/sax/ErrorHandler.hpp>
#include <xercesc/sax/SAXParseException.hpp>
#include <xercesc/util/PlatformUtils.hpp>
#include <xercesc/util/XMLString.hpp>
#include <xercesc/validators/common/Grammar.hpp>

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vexlar::userplugin {
namespace {

using common::xml_validator;

// Built from pointer and length, so the text does not depend on a terminating zero.
std::string embedded_schema() {
    return {common::get_embedded_ressource__userplugin_xsd(),
            static_cast<std::size_t>(common::get_embedded_ressource__userplugin_xsd_len())};
}

// Gathers errors instead of throwing, so that one load can report several problems. Errors and
// fatal errors go into the same list; warnings are dropped and do not count as problems.
class collecting_handler : public xercesc::ErrorHandler {
public:
    void warning(xercesc::SAXParseException const&) override {}
    void error(xercesc::SAXParseException const& error) override { keep(error); }
    void fatalError(xercesc::SAXParseException const& error) override { keep(error); }
    void resetErrors() override { messages.clear(); }

    std::vector<std::string> messages;

private:
    void keep(xercesc::SAXParseException const& error) {
        // transcode returns a buffer that the caller has to give back through XMLString::release,
        // so the text is copied into the list first.
        char* text = xercesc::XMLString::transcode(error.getMessage());
        messages.emplace_back(text);
        xercesc::XMLString::release(&text);
    }
};

// The problems Xerces reports while loading `schema` with every check it has, Unique Particle Attribution
// included.
std::vector<std::string> full_check_problems(std::string const& schema) {
    // Has to run before any other Xerces object is created, and is paired with the Terminate call
    // below.
    xercesc::XMLPlatformUtils::Initialize();
    std::vector<std::string> problems;
    {
        // The inner scope destroys the parser and the input source before Terminate runs. The
        // handler is declared first because the parser keeps a pointer to it without owning it.
        collecting_handler handler;
        xercesc::XercesDOMParser parser;
        parser.setErrorHandler(&handler);
        parser.setValidationScheme(xercesc::XercesDOMParser::Val_Always);
        parser.setDoNamespaces(true);
        parser.setDoSchema(true);
        // Off by default in Xerces. Without it the costly checks, the one for ambiguous content
        // models among them, would be skipped and an ambiguous schema could load without a report.
        parser.setValidationSchemaFullChecking(true);
        // The last argument, false, leaves the buffer with the caller: Xerces reads the string in
        // place, so schema has to outlive the load. The name serves as the system id of the
        // source.
        xercesc::MemBufInputSource const source(reinterpret_cast<XMLByte const*>(schema.data()), schema.size(),
                                                "userplugin.xsd", false);
        // A load that yields no grammar is recorded as a problem of its own, so an empty list
        // means that a grammar was really produced.
        if (parser.loadGrammar(source, xercesc::Grammar::SchemaGrammarType, true) == nullptr)
            handler.messages.emplace_back("no grammar");
        problems = handler.messages;
    }
    xercesc::XMLPlatformUtils::Terminate();
    return problems;
}

TEST(plugin_schema, loads_under_full_schema_checking) {
    // Compared with an empty list and not tested by empty(), so that a failure prints the
    // messages.
    EXPECT_EQ(full_check_problems(embedded_schema()), std::vector<std::string>{});
}

// Shows that the full checking is really active. With the optional operand first, the first
// calculation element could match either the optional particle or the first required one, which
// Unique Particle Attribution forbids. With it last, position alone decides.
TEST(plugin_schema, full_checking_refuses_a_select_with_its_optional_operand_first) {
    std::string schema = embedded_schema();
    // Has to match the embedded schema character by character, line breaks and indentation
    // included.
    std::string const three_then_optional = R"(<xs:group ref="tns:calc_group"/>
      <xs:group ref="tns:calc_group"/>
      <xs:group ref="tns:calc_group"/>
      <xs:group ref="tns:calc_group" minOccurs="0"/>)";
    std::string const optional_then_three = R"(<xs:group ref="tns:calc_group" minOccurs="0"/>
      <xs:group ref="tns:calc_group"/>
      <xs:group ref="tns:calc_group"/>
      <xs:group ref="tns:calc_group"/>)";
    auto const at = schema.find(three_then_optional);
    // Stops the test here when the group is not found, for instance after the schema was
    // reindented; replace with npos would throw.
    ASSERT_NE(at, std::string::npos);
    schema.replace(at, three_then_optional.size(), optional_then_three);
    EXPECT_FALSE(full_check_problems(schema).empty());
}

using test::plugin_document;

// The validator is built on the first call and kept for the later ones, so the schema is loaded
// once for all documents. Only a yes or no comes back, without the reason for a refusal.
bool valid(std::string const& text) {
    static xml_validator const validator({{common::get_embedded_ressource__userplugin_xsd(),
                                           common::get_embedded_ressource__userplugin_xsd_len(), "userplugin"}});
    return validator.testString(text);
}

struct document_case {
    char const* name;
    std::string text;
    bool valid;
};

std::string const gray_of_input = R"(<input id="w" type="wavelength">550</input>
    <output_image><gray><variable ref="w"/></gray></output_image>)";

TEST(plugin_schema, admits_and_refuses_documents) {
    // Select takes three operands and an optional fourth. The variants with three, four and two
    // operands cover both admitted counts and the first count below them.
    std::string const select3 = "<select threshold=\"1\"><value>1</value><value>2</value><value>3</value></select>";
    std::string const select4 =
        "<select threshold=\"1\"><value>1</value><value>2</value><value>3</value><value>4</value></select>";
    std::string const select2 = "<select threshold=\"1\"><value>1</value><value>2</value></select>";
    document_case const cases[] = {
        {"an image output", plugin_document(gray_of_input), true},
        {"outputs in any mix",
         plugin_document("<output_image id=\"A\"><gray><value>1</value></gray></output_image>"
                         "<output_data id=\"B\"><value>1</value></output_data>"
                         "<output_image id=\"C\"><R><value>1</value></R><G><value>1</value></G>"
                         "<B><value>1</value></B></output_image>"),
         true},
        {"two outputs without id",
         plugin_document("<output_data><value>1</value></output_data>"
                         "<output_data><value>2</value></output_data>"),
         true},
        {"the legacy gray", plugin_document("<gray><value>1</value></gray>"), true},
        {"the legacy RGB", plugin_document("<R><value>1</value></R><G><value>1</value></G><B><value>1</value></B>"),
         true},
        {"a select of three", plugin_document("<output_data>" + select3 + "</output_data>"), true},
        {"a select of four", plugin_document("<output_data>" + select4 + "</output_data>"), true},
        {"a select of two", plugin_document("<output_data>" + select2 + "</output_data>"), false},
        {"every calculation",
         plugin_document(R"(<input id="w" type="wavelength">550</input><input id="t" type="scalar">0.5</input>
            <input id="s" type="spectrum">1;2</input><evaluate id="e"><Eu/></evaluate>
            <output_data><operator type="add"><range ref_min="w" ref_max="w" method="median"><cube/></range>
              <operator><threshold threshold="1" lowpass="true" defaultto="0"><rangemax/></threshold>
                <operator><accumulate method="sum"><Ref100/></accumulate>
                  <operator><count target="1"><variable ref="e"/></count>
                    <operator><correlation match_label="1" nomatch_label="0" threshold_ref="t" spectrum_ref="s"
                        method="pearson"/>
                      <operator><zezuvevi wl_min="w" wl_max="w" normalize="t"/>
                        <classifier engine="x"><op idx="1"><value>1</value></op><resource>r</resource></classifier>
                      </operator></operator></operator></operator></operator></operator></output_data>)"),
         true},
        {"a version of one component", plugin_document("<gray><value>1</value></gray>", "3"), true},
        {"a version of four components", plugin_document("<gray><value>1</value></gray>", "3.2.0.1"), false},
        {"a root without the namespace",
         "<userplugin><configuration name=\"p\" plugin_version=\"1\" required_engine_version=\"3.2.0\">"
         "<gray><value>1</value></gray></configuration></userplugin>",
         false},
        {"a lower-case colour", plugin_document(R"(<output_image><labeled><value>1</value>
            <assign channel="1" color="#80008a"/></labeled></output_image>)"),
         false},
        {"an upper-case colour", plugin_document(R"(<output_image><labeled><value>1</value>
            <assign channel="1" color="#80008A"/></labeled></output_image>)"),
         true},
        {"no output", plugin_document("<input id=\"w\" type=\"wavelength\">550</input>"), false},
        {"an unknown calculation", plugin_document("<output_data><median/></output_data>"), false},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(valid(c.text), c.valid);
    }
}

// Names become parts of file names: a plain name of 1 to 20 characters, never a path.
TEST(plugin_schema, names_and_output_ids_are_plain_names) {
    struct name_case {
        char const* name;
        bool valid;
    };
    // The two long names lie on either side of the limit, with 20 and 21 characters. A digit may
    // come first, a dot or an underscore may not, though both are admitted further on, as in
    // "9x.y+z_1". A hyphen is refused even in the middle.
    name_case const cases[] = {{"a", true},        {"9x.y+z_1", true}, {"aaaaaaaaaaaaaaaaaaaa", true},
                               {"", false},        {"a/b", false},     {"a\\b", false},
                               {".hidden", false}, {"..", false},      {"aaaaaaaaaaaaaaaaaaaaa", false},
                               {"_a", false},      {"a b", false},     {"a-b", false}};
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        std::string const name = c.name;
        // The same rule has to hold in three places: the configuration's name and the ids of both
        // kinds of output. An empty id is refused, although leaving the attribute out is allowed.
        EXPECT_EQ(valid(plugin_document("<gray><value>1</value></gray>", "3.2.0", name)), c.valid);
        EXPECT_EQ(valid(plugin_document("<output_data id=\"" + name + "\"><value>1</value></output_data>")), c.valid);
        EXPECT_EQ(
            valid(plugin_document("<output_image id=\"" + name + "\"><gray><value>1</value></gray></output_image>")),
            c.valid);
    }
}

TEST(plugin_schema, refuses_a_document_against_each_identity_constraint) {
    // One input of each type, so that a case can refer to a declared id of the kind it needs. No
    // input is called "x".
    std::string const inputs = R"(<input id="w" type="wavelength">550</input><input id="t" type="scalar">1</input>
        <input id="s" type="spectrum">1;2</input><input id="c" type="colormap">jet</input>)";
    // Adds the attributes under test to a correlation that is otherwise complete, so that cases
    // differ in their references alone.
    auto const correlation = [](std::string const& attributes) {
        return "<output_data><correlation match_label=\"1\" nomatch_label=\"0\" method=\"pearson\" " + attributes +
               "/></output_data>";
    };
    // Each case up to the last two is named after the constraint its document breaks. The first
    // two repeat a declared id, "w" on an output and "t" on an evaluate; the others refer to the
    // undeclared "x". As valid gives no reason, a new document here must break nothing else, or it
    // would be refused for the wrong cause. The case with all references resolved is the
    // counterpart: evaluate ids count as targets too, so a variable may name "e".
    document_case const cases[] = {
        {"unique_input_key", plugin_document(inputs + "<output_data id=\"w\"><value>1</value></output_data>"), false},
        {"ref_input_key",
         plugin_document(inputs + "<evaluate id=\"t\"><value>1</value></evaluate>"
                                  "<output_data><value>1</value></output_data>"),
         false},
        {"ref_input_keyref", plugin_document(inputs + "<output_data><variable ref=\"x\"/></output_data>"), false},
        {"ref_input_keyref_range1",
         plugin_document(inputs + "<output_data><range ref_min=\"x\" ref_max=\"w\"/></output_data>"), false},
        {"ref_input_keyref_range2",
         plugin_document(inputs + "<output_data><range ref_min=\"w\" ref_max=\"x\"/></output_data>"), false},
        {"ref_input_keyref_correlation1",
         plugin_document(inputs + correlation("threshold_ref=\"x\" spectrum_ref=\"s\"")), false},
        {"ref_input_keyref_correlation2",
         plugin_document(inputs + correlation("threshold_ref=\"t\" spectrum_ref=\"x\"")), false},
        {"ref_input_keyref_correlation3",
         plugin_document(inputs + correlation("threshold_ref=\"t\" spectrum_ref=\"s\" ref_min=\"x\"")), false},
        {"ref_input_keyref_correlation4",
         plugin_document(inputs + correlation("threshold_ref=\"t\" spectrum_ref=\"s\" ref_max=\"x\"")), false},
        {"ref_input_keyref_labelcolors",
         plugin_document(inputs + "<output_image><labeled><value>1</value><assign channel=\"1\" ref_color=\"x\"/>"
                                  "</labeled></output_image>"),
         false},
        {"ref_input_keyref_colormap", plugin_document(inputs + "<gray ref_colormap=\"x\"><value>1</value></gray>"),
         false},
        {"every reference resolved",
         plugin_document(inputs + "<evaluate id=\"e\"><value>1</value></evaluate>" +
                         "<gray ref_colormap=\"c\"><operator><variable ref=\"e\"/><range ref_min=\"w\" ref_max=\"w\"/>"
                         "</operator></gray>"),
         true},
        // Only a gray directly in the configuration has its colour map checked by the schema.
        {"a gray in an output naming nothing",
         plugin_document(inputs + "<output_image><gray ref_colormap=\"x\"><value>1</value></gray></output_image>"),
         true},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(valid(c.text), c.valid);
    }
}

}  // namespace
}  // namespace vexlar::userplugin
