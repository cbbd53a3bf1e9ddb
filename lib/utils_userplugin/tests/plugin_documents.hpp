#pragma once
// Plug-in documents around a configuration's content, as the tests of the loader, the tree and the schema
// write them.
#include "vexlar/common/xml_validator.hpp"

#include <string>

namespace vexlar::userplugin::test {

// A document with the plug-in namespace whose configuration holds `body`, needs engine `version` and is
// named `name`.
inline std::string plugin_document(std::string const& body, std::string const& version = "3.2.0",
                                   std::string const& name = "p") {
    return "<userplugin xmlns=\"" + common::library_namespace("/user/plugin/userplugin.xsd") +
           "\"><configuration name=\"" + name + "\" plugin_version=\"1.0\" required_engine_version=\"" + version +
           "\">" + body + "</configuration></userplugin>";
}

// Calculation elements nested `depth` operators deep.
inline std::string nested_operators(int depth) {
    std::string text = "<value>1</value>";
    for (int i = 0; i < depth; ++i) text = "<operator type=\"add\">" + text + "<value>1</value></operator>";
    return text;
}

// Evaluates e0 ... e<length - 1>, each naming the next, the last a value; e0 is the head of the chain.
inline std::string evaluate_chain(int length) {
    std::string text;
    for (int i = 0; i < length; ++i)
        text += "<evaluate id=\"e" + std::to_string(i) + "\">" +
                (i + 1 < length ? "<variable ref=\"e" + std::to_string(i + 1) + "\"/>" : "<value>1</value>") +
                "</evaluate>";
    return text;
}

}  // namespace vexlar::userplugin::test
