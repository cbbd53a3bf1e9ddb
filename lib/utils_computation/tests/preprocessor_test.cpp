#include "vexlar/computation/preprocessor.hpp"

#include "vexlar/common/exceptions.hpp"

#include <pugixml.hpp>

#include <gtest/gtest.h>

namespace vexlar::computation::preprocessing {
namespace {

TEST(Preprocessor, RefusesEveryElementUntilItsOperationsExist) {
    pugi::xml_document document;
    ASSERT_TRUE(document.load_string("<preprocessor><virtual_frame/></preprocessor>"));
    for (pugi::xml_node const element : {document.document_element(), pugi::xml_node()}) {
        try {
            Preprocessor const refused(element);
            ADD_FAILURE() << "a preprocessor was built";
        } catch (common::exception_not_implemented const& error) {
            EXPECT_EQ(get_msgid(error.message), "Frame preprocessing is not implemented.");
        }
    }
}

}  // namespace
}  // namespace vexlar::computation::preprocessing
