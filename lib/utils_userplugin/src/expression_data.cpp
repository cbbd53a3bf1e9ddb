/*
 * Couples an array of values with the wavelengths of its bands, as the result type that
 * expressions pass around. It can wrap a cube's data, allocate a new array or take over an
 * existing one. Wavelength lists are shared between an object and its copies, while the arrays of
 * copy and renewed are separate.
 */
#include "vexlar/userplugin/expression_data.hpp"

#include "vexlar/common/exceptions.hpp"

#include <algorithm>
#include <atomic>
#include <optional>

namespace vexlar::userplugin {
namespace {

// Pinned host side, so that copies to and from the device need no staging.
data::MemoryFactory::FactoryArgs pinned(int32_t kind, bool zero) { return {kind, true, std::nullopt, zero}; }

// Written for any element type so that every compiler can instantiate it with the class; used for float.
template <class T>
std::shared_ptr<data::GenericData<T>> array_of(data::Cube const* cube) {
    if (cube == nullptr) throw common::exception_invalid_argument(translate("invalid argument exception"), 1);
    // The const is cast away, so an expression that writes to this array changes the cube's own
    // data.
    if (auto writable = std::dynamic_pointer_cast<data::GenericData<T> const>(cube->data))
        return std::const_pointer_cast<data::GenericData<T>>(writable);  // computed on in place, not copied
    // An array of read-only elements cannot be handed out for writing, so its values are copied
    // into a new one.
    if (auto read_only = std::dynamic_pointer_cast<data::GenericData<T const> const>(cube->data))
        return read_only->copy_mutable_explicit(pinned(2, false));
    throw common::exception_cast_error(translate("Unsupported data type for user-plugin!"), 1);
}

}  // namespace

// Tells whether an array may be written in place: one outside view raises the count to 3 and gives
// true, and callers then switch to a new array.
bool viewed_elsewhere(data::IGenericData const& array) {
    // The array's own reference and the one taken here.
    if (array.getMemory().use_count() > 2) return true;
    // The last view let go of the memory with a release; this makes its reads happen before what follows.
    std::atomic_thread_fence(std::memory_order_acquire);
    return false;
}

template <class T>
ExpressionData<T>::ExpressionData(std::shared_ptr<std::vector<uint32_t>> wavelengths,
                                  std::shared_ptr<data::GenericData<T>> array)
    : wavelengths(std::move(wavelengths)), array(std::move(array)) {
    // this-> is needed: the parameter of the same name hides the member and has already been moved
    // from.
    if (!this->array) throw common::exception_invalid_argument(translate("invalid argument exception"), 1);
}

template <class T>
ExpressionData<T>::ExpressionData(uint64_t const* dims, bool zero) requires std::is_same_v<T, float>
    : ExpressionData(std::make_shared<std::vector<uint32_t>>(), data::GenericData<T>::create(dims, pinned(2, zero))) {}

template <class T>
ExpressionData<T>::ExpressionData(std::shared_ptr<data::GenericData<T>> array)
    : ExpressionData(std::make_shared<std::vector<uint32_t>>(), std::move(array)) {}

template <class T>
ExpressionData<T>::ExpressionData(data::Cube const* cube) requires std::is_same_v<T, float>
    : ExpressionData(std::make_shared<std::vector<uint32_t>>(), array_of<T>(cube)) {
    // The cube pointer is not null here, since array_of has thrown otherwise. The list is copied,
    // so later changes to the cube's list do not reach this object; a cube without one leaves it
    // empty.
    if (cube->wavelengths) *wavelengths = *cube->wavelengths;
}

// Compares shape, byte size and wavelengths, not the values. The relation is not symmetric: this
// list need just be a prefix of the other, so {500, 600} equals {500, 600, 700} but not the
// reverse. The length check comes first to keep std::equal from reading past the shorter list.
template <class T>
bool ExpressionData<T>::operator==(IExpressionData const& other) const {
    auto const* mine = size();
    auto const* theirs = other.size();
    if (!std::equal(mine, mine + 3, theirs) || bytes() != other.bytes()) return false;
    auto const& own_list = get_wavelengths();
    auto const& other_list = other.get_wavelengths();
    return other_list.size() >= own_list.size() && std::equal(own_list.begin(), own_list.end(), other_list.begin());
}

template <class T>
void ExpressionData<T>::set_wavelengths(std::vector<uint32_t> list) {
    // Replaces the pointer instead of editing the vector, because copies may share the old list
    // and must keep it.
    wavelengths = std::make_shared<std::vector<uint32_t>>(std::move(list));
}

template <class T>
void ExpressionData<T>::save_raw(std::string path, std::string name) const {
    array->save_raw(path, name);
}

template <class T>
std::shared_ptr<IExpressionData> ExpressionData<T>::copy() const {
    auto copied = array->copy_mutable_explicit(pinned(0, false));
    return std::shared_ptr<ExpressionData>(new ExpressionData(wavelengths, std::move(copied)));
}

// Keeps size, memory type, layout and wavelengths but not the values, and zeroing is not
// requested, so the caller has to write the whole array before it is read.
template <class T>
std::shared_ptr<ExpressionData<T>> ExpressionData<T>::renewed() const {
    auto renewed = data::GenericData<T>::create(array->size(), pinned(array->getMemoryType(), false),
                                                array->get_forceNoFragment(), array->getMemoryLayout());
    return std::shared_ptr<ExpressionData>(new ExpressionData(wavelengths, std::move(renewed)));
}

template <class T>
flatbuffers::Offset<data::fb::DataVectorElement> ExpressionData<T>::write(flatbuffers::FlatBufferBuilder& builder,
                                                                          bool fragmented, std::string suffix,
                                                                          std::string prefix) const {
    return array->write(builder, fragmented, std::move(suffix), std::move(prefix));
}

template class ExpressionData<float>;
// The constructors constrained to float are left out of this instantiation.
template class ExpressionData<uint8_t>;

}  // namespace vexlar::userplugin
