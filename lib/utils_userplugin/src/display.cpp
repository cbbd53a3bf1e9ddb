#include "vexlar/userplugin/display.hpp"

#include "vexlar/common/exceptions.hpp"
#include "vexlar/computation/average.hpp"

namespace vexlar::userplugin {

template <class OutT>
std::shared_ptr<ExpressionData<OutT>> const& GenDisplay<OutT>::frame_for(data::Cube const* cube,
                                                                         bool formatChanged) const {
    // A pass without a format change before any frame exists gets one as on a format change, and so does a
    // pass whose previous frame left the tree in a view still held (see viewed_elsewhere).
    if (!formatChanged && result && !viewed_elsewhere(*result->get_array())) return result;
    if (!cube->data) throw common::exception_invalid_argument(translate("Userplugin got a cube without data."), 1);
    result = std::make_shared<ExpressionData<OutT>>(
        computation::GenericDataHelper<OutT>::allocation::allocate_RGB(cube->data.get(), false));
    return result;
}

template class GenDisplay<uint8_t>;

}  // namespace vexlar::userplugin
