#include "vexlar/userplugin/display.hpp"

#include "vexlar/common/exceptions.hpp"
#include "vexlar/computation/average.hpp"

namespace vexlar::userplugin {

template <class OutT>
std::shared_ptr<ExpressionData<OutT>> const& GenDisplay<OutT>::frame_for(data::Cube const* cube,
                                                                         bool formatChanged) const {
    // A pass without a format change before any frame exists gets one as on a format change.
    if (!formatChanged && result) return result;
    if (!cube->data) throw common::exception_invalid_argument(translate("Userplugin got a cube without data."), 1);
    result = std::make_shared<ExpressionData<OutT>>(
        computation::GenericDataHelper<OutT>::allocation::allocate_RGB(cube->data.get(), false));
    return result;
}

template class GenDisplay<uint8_t>;

pugi::xml_node linked_input(pugi::xml_node const& configuration, std::string const& id) {
    // The id as a variable, so that quotes in it cannot change the query.
    pugi::xpath_variable_set variables;
    variables.set("id", id.c_str());
    pugi::xpath_query const query("input[@id = $id]", &variables);
    return configuration.select_node(query).node();
}

}  // namespace vexlar::userplugin
