#include "hspex_test/calibration_document.hpp"

namespace hspex_test {

std::string xml_escape(std::string const& text) {
    std::string escaped;
    for (char const c : text) {
        switch (c) {
        case '&': escaped += "&amp;"; break;
        case '<': escaped += "&lt;"; break;
        case '"': escaped += "&quot;"; break;
        // A reader turns a literal line feed in an attribute value into a blank.
        case '\n': escaped += "&#10;"; break;
        default: escaped += c;
        }
    }
    return escaped;
}

std::string init_xml(std::string const& product_element, std::string const& devices, std::string const& operation) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<configuration>\r\n" + product_element + devices +
           "<operation>" + operation + "</operation>\r\n</configuration>\r\n";
}

}  // namespace hspex_test
