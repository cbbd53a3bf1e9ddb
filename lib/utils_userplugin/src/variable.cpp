#include "vexlar/userplugin/variable.hpp"

#include "vexlar/threads/callbacks.hpp"
#include "vexlar/common/exceptions.hpp"
#include "vexlar/threads/mutex.hpp"
#include "vexlar/common/log.hpp"
#include "vexlar/computation/average.hpp"
#include "vexlar/cuda/computation/extractChannels.h"
#include "vexlar/userplugin/configuration_links.hpp"
#include "vexlar/userplugin/expression_factory.hpp"
#include "vexlar/userplugin/leaf_nodes.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>

namespace vexlar::userplugin {
namespace {

[[noreturn]] void refuse_loop() {
    throw common::exception_xml_error(translate("User plug-in: Algortihm loop detected. Terminating calculation."), 1);
}

// The cube's elements as float; the tree always hands over a float cube.
float const* float_elements(data::IGenericData const& array) {
    if (dynamic_cast<data::GenericData<float> const*>(&array) == nullptr &&
        dynamic_cast<data::GenericData<float const> const*>(&array) == nullptr)
        throw common::exception_cast_error(translate("Unsupported data type for user-plugin!"), 1);
    return static_cast<float const*>(array.get_const_anonymous());
}

// A result without elements must not flow on through the tree.
[[noreturn]] void refuse_no_values() {
    throw common::exception_invalid_value(translate("User plug-in variable yields no values for this cube."), 1);
}

}  // namespace

template <class R, class T>
Variable<R, T>::Variable(pugi::xml_node const& configuration, pugi::xml_node const& node, storage_type& storage)
    : ref(node.attribute("ref").as_string()) {
    // A child search rather than an XPath query: the name is compared, never interpreted.
    if (auto const input = configuration.find_child_by_attribute("input", "id", ref.c_str())) {
        std::string const type = input.attribute("type").as_string();
        if (type == "scalar")
            kind = kind_t::scalar;
        else if (type == "wavelength")
            kind = kind_t::wavelength;
        else if (type == "spectrum")
            kind = kind_t::spectrum;
        else
            throw common::exception_xml_error(
                translate("Error while parsing user plug-in, operator 'Variable', invalid data type."), 1);
        if (kind == kind_t::spectrum) {
            spectrum = spectrum_of(input.text().as_string());
        } else {
            double const read = input.text().as_double(0.0);
            value = rounded_to_float(read);
            if (std::abs(static_cast<double>(value) - read) > 1e-4)
                log_warning(format_t(translate("Possible data loss in variable {1}.")) % to_valid_wstr(ref),
                            "hspex_libs");
        }
        return;
    }

    if (auto const known = storage.find(ref); known != storage.end()) {
        // A record without its calculation is one whose building is under way further up: a loop.
        if (!known->second->expression) refuse_loop();
        this->storage = known->second;
        return;
    }
    auto const evaluate = configuration.find_child_by_attribute("evaluate", "id", ref.c_str());
    if (!evaluate || ref.empty())
        throw common::exception_xml_error(translate("Error while parsing user plug-in, invalid XML data."), 1);
    auto record = std::make_shared<storage_element>();
    storage[ref] = record;  // registered without its calculation while that is built
    try {
        record->expression = expression_factory<R, T>(configuration, evaluate.first_child(), storage);
    } catch (...) {
        storage.erase(ref);
        throw;
    }
    this->storage = std::move(record);
}

template <class R, class T>
std::string Variable<R, T>::to_string() const {
    switch (kind) {
    case kind_t::wavelength: return "CUBE(" + std::to_string(value) + " nm)";
    case kind_t::scalar: return std::to_string(value);
    case kind_t::spectrum: {
        std::string text = "Spectrum[";
        for (std::size_t i = 0; i < spectrum.size(); ++i) text += (i == 0 ? "" : ", ") + std::to_string(spectrum[i]);
        return text + "]\n";
    }
    case kind_t::named: return "@" + ref;
    }
    return "internalerror";
}

template <class R, class T>
void Variable<R, T>::rebuild_buffer(data::Cube const& cube, bool formatChanged) const {
    uint64_t const* const extents = cube.size();
    uint64_t const channels = extents[2];
    // A band that no longer fits the cube is chosen anew even when the caller saw no format change.
    bool const band_fits =
        kind != kind_t::wavelength || !this->buffer ||
        (this->buffer->size()[0] == extents[0] && this->buffer->size()[1] == extents[1] && band_index < channels);
    if (kind == kind_t::named || (!this->needs_new_buffer(formatChanged) && band_fits)) return;
    if (kind == kind_t::wavelength) {
        if (channels == 0) refuse_no_values();
        // Without a wavelength list the band is channel 0, and the band carries no wavelength.
        std::vector<uint32_t> const none;
        auto const& listed = cube.wavelengths ? *cube.wavelengths : none;
        std::size_t const candidates = std::min<std::size_t>(listed.size(), channels);
        double best = 1e8;
        band_index = 0;
        for (std::size_t i = 0; i < candidates; ++i) {
            double const distance = std::abs(static_cast<double>(listed[i]) - value);
            if (distance < best) {
                best = distance;
                band_index = i;
            }
        }
        this->buffer = std::make_shared<ExpressionData<R>>(
            computation::GenericDataHelper<R>::allocation::allocate_slice(cube.data.get()));
        if (candidates > 0) this->buffer->set_wavelengths({listed[band_index]});
        return;
    }
    std::vector<float> const single{value};
    auto const& values = kind == kind_t::scalar ? single : spectrum;
    uint64_t const count = kind == kind_t::scalar ? 1 : std::min<uint64_t>(values.size(), channels);
    if (count == 0) refuse_no_values();
    uint64_t const dims[3]{1, 1, count};
    this->buffer = std::make_shared<ExpressionData<R>>(dims, false);
    std::copy_n(values.begin(), count, this->buffer->get_array()->get_data());
    if (kind == kind_t::spectrum) {
        std::vector<uint32_t> ordinals(count);
        std::iota(ordinals.begin(), ordinals.end(), 1U);
        this->buffer->set_wavelengths(std::move(ordinals));
    }
    result = this->buffer;
}

template <class R, class T>
void Variable<R, T>::copy_band(data::Cube const& cube) const {
    this->renew_viewed_buffer();
    auto const& band = this->buffer->get_array();
    auto cpu = [&] {
        float const* source = float_elements(*cube.data);
        uint64_t const channels = cube.size()[2];
        float* target = band->get_data();
        uint64_t const pixels = band->length();
        for (uint64_t p = 0; p < pixels; ++p) target[p] = source[p * channels + band_index];
    };
    this->compute_on_gpu_or_cpu(
        [&] { cuda::computation::extractChannels(cube.data, band, {static_cast<unsigned>(band_index)}); }, cpu);
    result = this->buffer;
}

template <class R, class T>
auto Variable<R, T>::evaluate(data::Cube const* cube, bool formatChanged) const -> result_type {
    if (!this->dirty) return result;
    if (cube == nullptr) throw common::exception_invalid_value(translate("Data has no cube."), 1);
    rebuild_buffer(*cube, formatChanged);
    if (kind == kind_t::wavelength) copy_band(*cube);
    if (kind == kind_t::named) {
        // The expression may log: application callbacks wait until the shared result's lock is released.
        threads::callback_safe_lock<threads::mutex> const lock(storage->mutex);
        if (!storage->result) {
            try {
                storage->result = storage->expression->evaluate(cube, formatChanged);
            } catch (...) {
                // Operands that did compute must not count as clean for the next pass (see invalidateBuffers).
                storage->expression->invalidateBuffers();
                throw;
            }
        }
        result = storage->result;
    }
    this->dirty = false;
    return result;
}

template <class R, class T>
void Variable<R, T>::invalidateBuffers() const {
    if (visiting) refuse_loop();
    // A dirty variable has not computed since its last invalidation, so whatever it names is dirty already,
    // or was computed by another variable that is clean and passes this call on. Stopping here keeps a pass's
    // invalidation linear where named results share named results, instead of once per path to them.
    if (this->dirty) return;
    visiting = true;
    struct unmark {
        bool& mark;
        ~unmark() { mark = false; }
    } const unmark_on_exit{visiting};
    if (storage) {
        std::lock_guard const lock(storage->mutex);
        storage->expression->invalidateBuffers();
        storage->result.reset();
    }
    Expression<R, T>::invalidateBuffers();
}

template <class R, class T>
void Variable<R, T>::gather_cube_reads(cube_reads& reads) const {
    if (kind == kind_t::wavelength) reads.whole = true;
    if (kind == kind_t::named && reads.asked.insert(storage.get()).second)
        storage->expression->gather_cube_reads(reads);
}

#define HSPEX_USERPLUGIN_VARIABLE(T) template class Variable<float, T>;
HSPEX_USERPLUGIN_CUBE_TYPES(HSPEX_USERPLUGIN_VARIABLE)

}  // namespace vexlar::userplugin
