/*
 * Exercises the helpers around pugixml: loading and printing documents, finding properties by id,
 * turning attribute values into types, merging trees and naming a node for messages. The load test
 * works on files, the others parse short texts in memory. Readers without a default throw on a
 * value they cannot give, while those with a default or an optional result fall back quietly.
 * Merge results are compared as printed text, so the order of nodes and attributes counts.
 */
#include "vexlar/common/pugixml.hpp"

#include "hspex_test/capturing_sink.hpp"

#include <chrono>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

using namespace vexlar::common;
using namespace vexlar::common::pugixml;

namespace {

// A parse failure is recorded but does not stop the test, which then goes on with whatever
// document came out.
pugi::xml_document parse(char const* text) {
    pugi::xml_document document;
    EXPECT_TRUE(document.load_string(text));
    return document;
}

// The stream is a temporary, so the file is flushed and closed before the path is returned. The
// caller removes the file.
std::filesystem::path temp_file(std::string const& name, std::string const& content) {
    auto const path = std::filesystem::temp_directory_path() / ("hspex_pugixml_" + name);
    std::ofstream(path, std::ios::binary) << content;
    return path;
}

// The ids stand for the cases the readers must tell apart: "empty" has a value of no characters,
// "novalue" has no value attribute, "big" is one more than a 32-bit int can hold, "dup" occurs
// twice and "deep" is not a direct child of the root.
char const* const properties = R"(<r>
  <property id="s" value="text"/>
  <property id="empty" value=""/>
  <property id="novalue"/>
  <property id="i" value="12"/>
  <property id="big" value="2147483648"/>
  <property id="nan" value="abc"/>
  <property id="d" value="1.5"/>
  <property id="b" value="on"/>
  <property id="date" value="2024-05-01"/>
  <property id="dup" value="first"/>
  <property id="dup" value="second"/>
  <group><property id="deep" value="1"/></group>
</r>)";

}  // namespace

TEST(PugiXml, LoadsAFileAndReportsParseFailures) {
    auto const good = temp_file("good.xml", "<a><b/></a>");
    EXPECT_STREQ(load_document(good)->document_element().name(), "a");
    std::filesystem::remove(good);

    // A missing file and an empty one end alike: one error line with code 16, then the exception.
    // The log line therefore does not tell them apart.
    for (auto const& path :
         {std::filesystem::temp_directory_path() / "hspex_pugixml_missing.xml", temp_file("empty.xml", "")}) {
        // Made anew in each round, so the count of one entry covers a single load.
        hspex_test::scoped_capture capture;
        EXPECT_THROW(load_document(path.string()), exception_xml_error);
        ASSERT_EQ(capture.entries().size(), 1u);
        EXPECT_EQ(capture.entries()[0].text,
                  "Failed to parse user settings '" + path.string() + "' with error code: 16");
        EXPECT_EQ(capture.entries()[0].level, level::error);
    }
}

TEST(PugiXml, PrintsWithTabIndent) {
    auto const document = parse("<a><b x=\"1\"/></a>");
    EXPECT_EQ(node_to_string(document.document_element()), "<a>\n\t<b x=\"1\" />\n</a>\n");
}

TEST(PugiXml, FindsDirectPropertyChildrenByIdText) {
    auto const document = parse(properties);
    pugi::xpath_node const root(document.document_element());
    // With a repeated id the first in document order wins.
    EXPECT_STREQ(property_by_id(root, "dup").node().attribute("value").value(), "first");
    EXPECT_FALSE(property_by_id(root, "deep"));
    EXPECT_FALSE(property_by_id(root, "absent"));
    // An id is compared, never evaluated as part of a query.
    for (auto const* hostile : {"x' or '1'='1", "s']|//*[@id='s", "'", "]"})
        EXPECT_FALSE(property_by_id(root, hostile)) << hostile;
    EXPECT_STREQ(pugi_node_get_property(document.document_element(), "i").node().attribute("value").value(), "12");
}

TEST(PugiXml, RecognisesPropertyNodes) {
    auto const document = parse(R"(<r><other id="" value=""/><property id="a"/></r>)");
    // The attributes decide here, not the element name: "other" counts because it has both id and
    // value, even though they are empty, while "property" without a value does not.
    EXPECT_TRUE(is_property_node(pugi::xpath_node(document.document_element().first_child())));
    EXPECT_FALSE(is_property_node(pugi::xpath_node(document.document_element().last_child())));
    EXPECT_FALSE(enforce_property_node(pugi::xpath_node(document.document_element().last_child()), "test"));
    // Wrapping a node does not demand a value attribute. The missing one comes back as an empty
    // attribute, and so does the id of an empty node below.
    property_node const wrapped(pugi::xpath_node(document.document_element().last_child()));
    EXPECT_STREQ(wrapped.get_id_attribute().value(), "a");
    EXPECT_FALSE(wrapped.get_value_attribute());
    EXPECT_FALSE(property_node(pugi::xpath_node()).get_id_attribute());
}

TEST(PugiXml, ReadersWithoutDefaultRaiseOnMissingOrUnreadableValues) {
    auto const document = parse(properties);
    pugi::xpath_node const root(document.document_element());
    EXPECT_EQ(evaluate_id<std::string>(root, "empty"), "");
    EXPECT_EQ(evaluate_id<double>(root, "d"), 1.5);
    EXPECT_TRUE(evaluate_id<bool>(root, "b"));
    EXPECT_EQ(evaluate_attribute<double>(property_node(root, "d").get_value_attribute()), 1.5);
    // No value attribute, no such property and text that is not a number share one log line, so
    // "empty attribute" in the log can also mean a value that could not be converted.
    for (auto const* id : {"novalue", "absent", "nan"}) {
        hspex_test::scoped_capture capture;
        EXPECT_THROW(evaluate_id<double>(root, id), exception_xml_error) << id;
        EXPECT_EQ(capture.texts(),
                  std::vector<std::string>{"vexlar::pugixml::evaluate_attribute(..) received empty attribute"});
    }
    // For strings, a missing value is an error, while the present but empty one above reads as "".
    EXPECT_THROW(evaluate_id<std::string>(root, "novalue"), exception_xml_error);
}

TEST(PugiXml, ReadersWithDefaultOrOptionalNeverRaise) {
    auto const document = parse(properties);
    pugi::xpath_node const root(document.document_element());
    // "big" is 2147483648 and the largest int is 2147483647, so the default 7 is returned, not a
    // wrapped or cut-off number. The same text fits the long read below.
    for (auto const* id : {"absent", "nan", "big", "novalue"}) EXPECT_EQ(evaluate_id<int>(root, id, 7), 7) << id;
    EXPECT_EQ(evaluate_id<int>(root, "i", 7), 12);
    EXPECT_EQ(evaluate_id<unsigned short>(root, "nan", 3), 3);
    EXPECT_EQ(evaluate_id_optional<double>(root, "d"), 1.5);
    EXPECT_FALSE(evaluate_id_optional<double>(root, "absent"));
    EXPECT_FALSE(evaluate_attribute_optional<double>(pugi::xml_attribute()));
    EXPECT_EQ(evaluate_attribute_optional<long>(property_node(root, "big").get_value_attribute()), 2147483648L);
    EXPECT_EQ(evaluate_attribute(property_node(root, "nan").get_value_attribute(), 2.5), 2.5);
    // An empty value that is present beats the default. The default steps in when the attribute or
    // the whole node is missing.
    EXPECT_EQ(evaluate_property<std::string>(property_by_id(root, "empty"), "default"), "");
    EXPECT_EQ(evaluate_property<std::string>(property_by_id(root, "novalue"), "default"), "default");
    EXPECT_EQ(evaluate_property<std::string>(pugi::xpath_node(), "default"), "default");
    auto const date = evaluate_attribute_optional<std::chrono::system_clock::time_point>(
        property_node(root, "date").get_value_attribute());
    EXPECT_TRUE(date.has_value());
}

TEST(PugiXml, MergeTakesAttributesAndKeepsTheDestination) {
    // The element a is matched by its id: k goes from 1 to 2 and j, which the source lacks, stays.
    // The source's b has no id and is paired with the first b, leaving the second alone. Then z
    // survives and the unmatched new is added at the end.
    auto destination = parse(R"(<d><a id="1" k="1" j="0"/><b n="1"/><b n="2"/><z/></d>)");
    auto const source = parse(R"(<s><a id="1" k="2"/><b n="9"><c/></b><new id="x"/></s>)");
    pugi::xml_node root = destination.document_element();
    merge_node_tree(root, source.document_element());
    auto const expected = parse(R"(<d><a id="1" k="2" j="0"/><b n="9"><c/></b><b n="2"/><z/><new id="x"/></d>)");
    EXPECT_EQ(node_to_string(root), node_to_string(expected.document_element()));
}

TEST(PugiXml, MergeReplacesMarkPlaceholders) {
    // The children of the source's mark take the place of the mark with the same id, between x and
    // y and in their own order; the mark itself disappears.
    auto destination = parse(R"(<d><x/><mark id="m"/><y/></d>)");
    auto const source = parse(R"(<s><mark id="m"><p/><q/></mark></s>)");
    pugi::xml_node root = destination.document_element();
    merge_node_tree(root, source.document_element());
    EXPECT_EQ(node_to_string(root), node_to_string(parse("<d><x/><p/><q/><y/></d>").document_element()));
}

TEST(PugiXml, IdentifiesNodes) {
    auto const document = parse(R"(<r><x a="1" b="2"/><s>t<q/><r/></s><p>only</p></r>)");
    pugi::xml_node const root = document.document_element();
    pugi::xml_node const text_before_siblings = root.child("s").first_child();
    pugi::xml_node const only_text = root.child("p").first_child();
    // The cases follow the order of the fallbacks: a node's own name, then the joined names of its
    // siblings (the text "t" has q and r after it, giving "qr"), then its parent, then its
    // children. An empty node and an attribute both give "unknown node".
    std::pair<pugi::xpath_node, std::string> const cases[] = {
        {pugi::xpath_node(root.child("x")), "name: x"},
        {pugi::xpath_node(text_before_siblings), "siblings: qr"},
        {pugi::xpath_node(only_text), "parent: p"},
        {pugi::xpath_node(document), "children: r"},
        {pugi::xpath_node(), "unknown node"},
        {pugi::xpath_node(root.child("x").first_attribute(), root.child("x")), "unknown node"},
    };
    for (auto const& [node, expected] : cases) EXPECT_EQ(impl::identify_node(node), expected);
}
