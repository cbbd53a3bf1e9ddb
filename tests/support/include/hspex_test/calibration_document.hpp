#pragma once
// What every synthetic calibration family shares: an `init.xml` around the family's `product` element, and the
// escaping of texts placed in attributes.
#include <string>

namespace hspex_test {

// `text` escaped for an attribute value in double quotes, line feeds as character references.
std::string xml_escape(std::string const& text);

// An `init.xml` around `product_element`, carrying the caller's device elements and the children of its
// `operation` element (modes and start).
std::string init_xml(std::string const& product_element, std::string const& devices = "",
                     std::string const& operation = "");

}  // namespace hspex_test
