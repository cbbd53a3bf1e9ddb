/*
 * Holds a spectrum as parallel lists of wavelengths and values, and converts it to and from its
 * FlatBuffers table. In memory the wavelengths are 32-bit integers and the values floats, but the
 * table stores both as doubles. Loading therefore has to narrow each number, and it rejects
 * wavelengths that do not fit while letting values overflow to infinity. Both lists must have the
 * same length, whether they come from a caller or a file.
 */
#include "vexlar/data/PointSpectrumData.h"

#include "vexlar/common/exceptions.hpp"
#include "vexlar/common/log.hpp"

#include <cmath>
#include <cstring>
#include <limits>
#include <sstream>

namespace vexlar::data {
namespace {

uint32_t wavelength_of(double stored) {
    double const rounded = std::round(stored);
    // The test is written as a negated range so that NaN, which fails both comparisons, is
    // rejected too. A stored 532.5 rounds to 533, and -0.4 rounds to zero and passes.
    if (!(rounded >= 0.0 && rounded <= std::numeric_limits<uint32_t>::max()))
        throw common::exception_corrupted_data(translate("corrupted data exception"), 1);
    return static_cast<uint32_t>(rounded);
}

// Values beyond float's range become infinities rather than undefined conversions.
float value_of(double stored) {
    constexpr double largest = std::numeric_limits<float>::max();
    if (stored > largest) return std::numeric_limits<float>::infinity();
    if (stored < -largest) return -std::numeric_limits<float>::infinity();
    // NaN fails both comparisons above and stays NaN here; 1e39, for example, has already become
    // infinity.
    return static_cast<float>(stored);
}

// The verifier aligns a vector's length, not its elements: doubles are copied out byte-wise.
std::vector<double> doubles_of(flatbuffers::Vector<double> const& stored) {
    std::vector<double> values(stored.size());
    // An empty vector may have a null data pointer, which memcpy must not be given even for 0
    // bytes.
    if (!values.empty()) std::memcpy(values.data(), stored.Data(), values.size() * sizeof(double));
    return values;
}

}  // namespace

PointSpectrumData::PointSpectrumData(std::vector<uint32_t> const& wavelengths, std::vector<float> const& values,
                                     double exposure_time, double load_level)
    : wavelengths(wavelengths), values(values), exposure_time(exposure_time), load_level(load_level) {
    if (wavelengths.size() != values.size())
        throw common::exception_invalid_value(translate("Element count mismatch"), 1);
}

std::shared_ptr<PointSpectrumData> PointSpectrumData::load(fb::PointSpectrumData const* table, std::string const&) {
    if (table == nullptr || table->wavelengths() == nullptr || table->values() == nullptr)
        throw common::exception_corrupted_data(translate("corrupted data exception"), 1);
    // Checked before any conversion, so mismatched lists are reported as such even if they also
    // hold bad wavelengths.
    if (table->wavelengths()->size() != table->values()->size())
        throw common::exception_invalid_value(translate("Element count mismatch"), 1);
    std::vector<uint32_t> wavelengths;
    std::vector<float> values;
    for (double const stored : doubles_of(*table->wavelengths())) wavelengths.push_back(wavelength_of(stored));
    for (double const stored : doubles_of(*table->values())) values.push_back(value_of(stored));
    return std::shared_ptr<PointSpectrumData>(
        new PointSpectrumData(wavelengths, values, table->exposure_time(), table->load_level()),
        &ForeignDelete::static_release);
}

flatbuffers::Offset<fb::DataVectorElement> PointSpectrumData::write(flatbuffers::FlatBufferBuilder& builder, bool,
                                                                    std::string, std::string) const {
    std::ostringstream text;
    text << "writing point spectrum data: time: " << exposure_time << " load level" << load_level;
    log_debug(text.str());
    // Doubles represent all 32-bit integers and floats exactly, so widening loses nothing and load
    // gets the same numbers back.
    std::vector<double> const stored_wavelengths(wavelengths.begin(), wavelengths.end());
    std::vector<double> const stored_values(values.begin(), values.end());
    // FlatBuffers cannot build a vector while a table is open, so both vectors must be finished
    // before the table is created.
    auto const wavelength_vector = builder.CreateVector(stored_wavelengths);
    auto const value_vector = builder.CreateVector(stored_values);
    auto const item = fb::CreatePointSpectrumData(builder, wavelength_vector, value_vector, exposure_time, load_level);
    return fb::CreateDataVectorElement(builder, fb::Data_PointSpectrumData, item.Union());
}

}  // namespace vexlar::data
