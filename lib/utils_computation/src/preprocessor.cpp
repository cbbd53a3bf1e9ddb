#include "vexlar/computation/preprocessor.hpp"

#include "vexlar/common/exceptions.hpp"

#include <pugixml.hpp>

namespace vexlar::computation::preprocessing {

Preprocessor::Preprocessor(pugi::xml_node const&) {
    throw common::exception_not_implemented(std::string("Frame preprocessing is not implemented."), 1);
}

}  // namespace vexlar::computation::preprocessing
