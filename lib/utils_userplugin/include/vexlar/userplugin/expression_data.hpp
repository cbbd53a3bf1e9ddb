#pragma once
// The value that flows between the nodes of a plug-in: a typed array with the wavelength of each channel.
// Calculations give float results, displays uint8 images. A result is not guarded: the node that owns it
// writes it while it evaluates, others read it after the evaluation returned.
#include "vexlar/data/Cube.h"
#include "vexlar/data/GenericData.h"

#include <cstdint>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

namespace vexlar::userplugin {

// What the outputs see of a result, whatever its element type.
class IExpressionData : public data::IData {
public:
    virtual std::vector<uint32_t> const& get_wavelengths() const = 0;
    // The same format: equal extents and element size, and the other's list begins with this one's (element
    // values are not compared).
    virtual bool operator==(IExpressionData const& other) const = 0;
    // Takes a list of its own; results that shared the old list keep it.
    virtual void set_wavelengths(std::vector<uint32_t> list) = 0;
    virtual std::shared_ptr<data::IGenericData> get_gendata() const = 0;
    virtual void const* get_const_anonymous() const = 0;
    // {columns, rows, channels}.
    virtual uint64_t const* size() const = 0;
    // A header over the array's host bytes, no copy.
    virtual cv::Mat to_mat() const = 0;
    // Writes path + name + ".tiff" (nothing in between, so a folder path ends with its separator).
    virtual void save_raw(std::string path, std::string name) const = 0;
    virtual uint64_t length() const = 0;
    virtual std::size_t bytes() const = 0;
    // A copy in host memory that shares the wavelength list until either side sets its own.
    virtual std::shared_ptr<IExpressionData> copy() const = 0;
};

// True while another array holds the memory of `array`: a view of a result that left the tree (see
// AlgorithmTree_specific::evaluate), which its holders may read on any thread for as long as they keep it, so
// that its elements must not be written. Once false, their reads happened before whatever the caller writes.
bool viewed_elsewhere(data::IGenericData const& array);

// T: float or uint8_t (instances in the module's sources).
template <class T>
class ExpressionData final : public IExpressionData {
public:
    // A new array of {columns, rows, channels}, in CUDA-optimised memory while CUDA is in use.
    ExpressionData(uint64_t const* dims, bool zero) requires std::is_same_v<T, float>;
    // Over `array` itself (exception_invalid_argument for none), without wavelengths.
    explicit ExpressionData(std::shared_ptr<data::GenericData<T>> array);
    // With a copy of the cube's wavelengths over the cube's array: a writable float array is shared, a
    // read-only one copied; exception_cast_error for any other array.
    explicit ExpressionData(data::Cube const* cube) requires std::is_same_v<T, float>;

    std::vector<uint32_t> const& get_wavelengths() const override { return *wavelengths; }
    bool operator==(IExpressionData const& other) const override;
    void set_wavelengths(std::vector<uint32_t> list) override;
    std::shared_ptr<data::IGenericData> get_gendata() const override { return array; }
    void const* get_const_anonymous() const override { return array->get_const_anonymous(); }
    uint64_t const* size() const override { return array->size(); }
    cv::Mat to_mat() const override { return array->_getMatHeader(); }
    void save_raw(std::string path, std::string name) const override;
    uint64_t length() const override { return array->length(); }
    std::size_t bytes() const override { return sizeof(T); }
    std::shared_ptr<IExpressionData> copy() const override;
    // A result of the same extents, layout, memory kind and wavelength list over new memory, not yet written.
    std::shared_ptr<ExpressionData> renewed() const;

    // Written as the array alone: a typed-array item without wavelengths.
    flatbuffers::Offset<data::fb::DataVectorElement> write(flatbuffers::FlatBufferBuilder& builder, bool fragmented,
                                                           std::string suffix, std::string prefix) const override;
    // Never exported with a measurement.
    int getDataPersistancy() const override { return 2; }

    // The typed array, for the nodes that compute into it.
    std::shared_ptr<data::GenericData<T>> const& get_array() const { return array; }

private:
    ExpressionData(std::shared_ptr<std::vector<uint32_t>> wavelengths, std::shared_ptr<data::GenericData<T>> array);

    std::shared_ptr<std::vector<uint32_t>> wavelengths;  // never null
    std::shared_ptr<data::GenericData<T>> array;         // never null
};

extern template class ExpressionData<float>;
extern template class ExpressionData<uint8_t>;

}  // namespace vexlar::userplugin
