#pragma once
// A point spectrum: one value per wavelength, with the exposure time and load level it was taken at.
// Immutable after construction.
#include "vexlar/data/IMetaData.h"

#include <memory>
#include <vector>

namespace vexlar::data {

class PointSpectrumData : public IMetaData {
public:
    // Raises exception_invalid_value "Element count mismatch" when the two lists differ in length.
    PointSpectrumData(std::vector<uint32_t> const& wavelengths, std::vector<float> const& values, double exposure_time,
                      double load_level);

    std::vector<uint32_t> const& get_wavelengths() const { return wavelengths; }
    std::vector<float> const& get_values() const { return values; }
    double get_exposure_time() const { return exposure_time; }
    double get_load_level() const { return load_level; }

    static std::shared_ptr<PointSpectrumData> load(fb::PointSpectrumData const* table, std::string const& path);
    flatbuffers::Offset<fb::DataVectorElement> write(flatbuffers::FlatBufferBuilder& builder, bool fragmented,
                                                     std::string suffix, std::string prefix) const override;
    int getDataPersistancy() const override { return 0; }

private:
    std::vector<uint32_t> wavelengths;  // nm
    std::vector<float> values;
    double exposure_time;
    double load_level;
};

}  // namespace vexlar::data
