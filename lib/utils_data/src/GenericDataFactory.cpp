/*
 * Rebuilds read-only arrays from a measurement file, where an array is either embedded as a blob
 * or kept in a TIFF beside the file. Both routes reduce their input to an element kind, an element
 * size, three extents and a memory object. A single function then picks the concrete array type
 * from these.
 */
#include "vexlar/data/GenericDataFactory.h"

#include "vexlar/common/exceptions.hpp"
#include "vexlar/common/log.hpp"
#include "vexlar/data/GenericData.h"
#include "vexlar/data/TiffIO.h"

#include <filesystem>

namespace vexlar::data {
namespace {

enum class element_kind { unsigned_integer, signed_integer, floating_point };

// The extents arrive as width, height, channels, while create takes the rows first, hence the
// swapped first two arguments.
template <class T>
std::shared_ptr<IGenericData const> const_array(uint64_t const* dims, std::shared_ptr<IMemory> memory,
                                                bool no_fragment) {
    return GenericData<T const>::create(dims[1], dims[0], dims[2], std::move(memory), no_fragment);
}

// The read-only array of the element type that (kind, element size) stands for; 1- and 2-byte floating
// point elements are read as unsigned integers, as they were written.
std::shared_ptr<IGenericData const> const_array_of(element_kind kind, std::size_t element_bytes, uint64_t const* dims,
                                                   std::shared_ptr<IMemory> memory, bool no_fragment) {
    // Size is decided before kind, because the kind has only two outcomes for small elements but
    // three for those of 4 and 8 bytes.
    switch (element_bytes) {
    case 1:
        return kind == element_kind::signed_integer ? const_array<int8_t>(dims, std::move(memory), no_fragment)
                                                    : const_array<uint8_t>(dims, std::move(memory), no_fragment);
    case 2:
        return kind == element_kind::signed_integer ? const_array<int16_t>(dims, std::move(memory), no_fragment)
                                                    : const_array<uint16_t>(dims, std::move(memory), no_fragment);
    case 4:
        switch (kind) {
        case element_kind::signed_integer: return const_array<int32_t>(dims, std::move(memory), no_fragment);
        case element_kind::floating_point: return const_array<float>(dims, std::move(memory), no_fragment);
        default: return const_array<uint32_t>(dims, std::move(memory), no_fragment);
        }
    case 8:
        switch (kind) {
        case element_kind::signed_integer: return const_array<int64_t>(dims, std::move(memory), no_fragment);
        case element_kind::floating_point: return const_array<double>(dims, std::move(memory), no_fragment);
        default: return const_array<uint64_t>(dims, std::move(memory), no_fragment);
        }
    // Blobs are checked for their element size beforehand, so this is reached by TIFF images with
    // another size, such as 3 bytes.
    default:
        log_debug("Unsupported bit depth");
        throw common::exception_corrupted_data(translate("corrupted data exception"), 1);
    }
}

// Codes 2 and 3 mean the same as the sample formats in load_raw, but an unknown code is refused
// here, whereas load_raw treats any other format as unsigned.
element_kind kind_of(unsigned int code, std::string const& path) {
    switch (code) {
    case 1:
    case 4: return element_kind::unsigned_integer;
    case 2: return element_kind::signed_integer;
    case 3: return element_kind::floating_point;
    default:
        log_error(format_t(translate("Failed to load data from '{1}', unsupported format")) % to_valid_wstr(path),
                  "hspex_libs");
        throw common::exception_invalid_argument(translate("invalid argument exception"), 1);
    }
}

// Every optional part of the table is checked before use, since FlatBuffers returns null for an
// absent vector. Extents beyond the third are ignored.
std::shared_ptr<IGenericData const> load_blob(fb::GenericData_blob const& blob, std::string const& path) {
    auto const kind = kind_of(blob.blob_type(), path);
    std::size_t const element_bytes = blob.bytes_per_element();
    if (element_bytes != 1 && element_bytes != 2 && element_bytes != 4 && element_bytes != 8) {
        log_debug("Unsupported bit depth");
        throw common::exception_corrupted_data(translate("corrupted data exception"), 1);
    }
    if (blob.dims() == nullptr || blob.dims()->size() < 3 || blob.data() == nullptr)
        throw common::exception_corrupted_data(translate("corrupted data exception"), 1);
    uint64_t const dims[3] = {blob.dims()->Get(0), blob.dims()->Get(1), blob.dims()->Get(2)};
    auto memory = MemoryFactory::create_from(blob.data()->data(), blob.data()->size(), {2, true, std::nullopt, false});
    return const_array_of(kind, element_bytes, dims, std::move(memory), blob.no_fragment());
}

// A stored side-file name is "_" and a plain name: it must not lead the reader out of the measurement's folder.
bool is_side_file_suffix(flatbuffers::String const* stored) {
    if (stored == nullptr) return false;
    std::string const suffix = stored->str();
    // The length of 3 is given explicitly so that the NUL character belongs to the forbidden set;
    // without it the literal would end at the NUL. "_cube" passes, while "cube", "_a/b" and
    // "_a..b" are refused.
    return !suffix.empty() && suffix.front() == '_' &&
           suffix.find_first_of(std::string("/\\\0", 3)) == std::string::npos && suffix.find("..") == std::string::npos;
}

}  // namespace

std::shared_ptr<IGenericData const> GenericDataFactory::load(fb::GenericData_type const* table,
                                                             std::string const& path) {
    // An absent array is not an error: the caller gets null and has to handle it, as it does for
    // an unknown storage type below.
    if (table == nullptr) return {};
    auto const missing_value = [] {
        return common::exception_corrupted_data(translate("corrupted data exception"), 1);
    };
    switch (table->data_type()) {
    case fb::GenericData_GenericData_fragmented: {
        auto const* fragment = table->data_as_GenericData_fragmented();
        if (fragment == nullptr || !is_side_file_suffix(fragment->file_name())) throw missing_value();
        // Here the path serves as a prefix, not as a file to open: "/data/scan1" and a stored
        // "_cube" lead to "/data/scan1_cube.tiff".
        return load_raw(path, fragment->file_name()->str());
    }
    case fb::GenericData_GenericData_blob: {
        auto const* blob = table->data_as_GenericData_blob();
        if (blob == nullptr) throw missing_value();
        return load_blob(*blob, path);
    }
    default: return {};
    }
}

std::shared_ptr<IGenericData const> GenericDataFactory::load_raw(std::string const& prefix, std::string const& name) {
    std::string path = prefix + name + ".tiff";
    std::error_code error;
    // The error code overload keeps a failed lookup from throwing; such a failure counts as "not
    // there" and selects the ".tif" name. If neither file exists, it is the ".tif" path that goes
    // to readTiff.
    if (!std::filesystem::exists(path, error)) path = prefix + name + ".tif";
    tiff_image const image = readTiff(path);
    // The order must match that of a blob's stored extents, because const_array swaps the first
    // two for both.
    uint64_t const dims[3] = {image.width, image.height, image.samples};
    auto const kind = image.sample_format == 2   ? element_kind::signed_integer
                      : image.sample_format == 3 ? element_kind::floating_point
                                                 : element_kind::unsigned_integer;
    auto memory = MemoryFactory::create_from(image.data.data(), image.data.size(), MemoryFactory::host_args());
    return const_array_of(kind, image.element_bytes, dims, std::move(memory), false);
}

}  // namespace vexlar::data
