/*
 * Builds a colour picture from three independent expressions, one each for red, green and blue.
 * evaluate fetches the frame, computes the three channels and merges them into interleaved bytes.
 * With CUDA in use the channels are evaluated one after another and merged on the GPU, with a host
 * merge as fallback; otherwise they are evaluated as pool tasks and merged on the host once all
 * have ended.
 */
#include "vexlar/userplugin/display_rgb.hpp"

#include "vexlar/common/exceptions.hpp"
#include "vexlar/threads/mutex.hpp"
#include "vexlar/common/thread_pool.hpp"
#include "vexlar/cuda/computation/element_store.hpp"
#include "vexlar/cuda/computation/mergeChannels.h"
#include "vexlar/device/launch.hpp"
#include "vexlar/userplugin/computation_target.hpp"
#include "vexlar/userplugin/expression_factory.hpp"
#include "vexlar/userplugin/gpu_fallback.hpp"

#include <map>
#include <mutex>
#include <vector>

namespace vexlar::userplugin {
namespace {

using channel_arrays = std::array<std::shared_ptr<data::GenericData<float>>, 3>;

constexpr uint8_t maxmax = 255;

// Guards the merge loop, which reads one value per pixel from each channel: a frame of 921600
// bytes has 307200 pixels, so each channel needs at least that many values. A longer channel is
// accepted.
void require_a_value_per_pixel(std::array<data::GenericData<float> const*, 3> const& channels,
                               data::GenericData<uint8_t> const& frame) {
    uint64_t const pixels = frame.length() / 3;
    for (auto const* channel : channels)
        if (channel->length() < pixels)
            throw common::exception_invalid_value(translate("Userplugin operand has invalid dimension size."), 1);
}

// Three separate planes go in and one interleaved row of bytes comes out: value p of each plane
// lands at 3p, 3p + 1 and 3p + 2.
HSPEX_HOST_LOOP void merge(float const* red, float const* green, float const* blue, uint8_t* to, std::size_t pixels) {
    using cuda::computation::truncate_saturated;
    for (std::size_t p = 0; p < pixels; ++p) {
        to[3 * p] = truncate_saturated<uint8_t>(red[p]);
        to[3 * p + 1] = truncate_saturated<uint8_t>(green[p]);
        to[3 * p + 2] = truncate_saturated<uint8_t>(blue[p]);
    }
}

// The pointers are borrowed, so the shared arrays must outlive their use.
std::array<data::GenericData<float> const*, 3> plain(channel_arrays const& channels) {
    return {channels[0].get(), channels[1].get(), channels[2].get()};
}

}  // namespace

// Checks the lengths itself, so callers need not do so first. The order of the array fixes the
// colours: red, green, blue.
void merge_channels_on_cpu(std::array<data::GenericData<float> const*, 3> const& channels,
                           data::GenericData<uint8_t>& frame) {
    require_a_value_per_pixel(channels, frame);
    auto const host = [](data::GenericData<float> const* channel) {
        return static_cast<float const*>(channel->getMemory()->get_const());
    };
    auto* const to = static_cast<uint8_t*>(frame.getMemory()->get_mutable());
    merge(host(channels[0]), host(channels[1]), host(channels[2]), to, frame.length() / 3);
}

// Each colour's expression is the first child inside its R, G or B element, and all three are
// built with the same storage.
template <class R, class T, class OutT>
RGBDisplay<R, T, OutT>::RGBDisplay(pugi::xml_node const& configuration, pugi::xml_node const& element,
                                   storage_type& storage)
    : red(expression_factory<R, T>(configuration, element.child("R").first_child(), storage)),
      green(expression_factory<R, T>(configuration, element.child("G").first_child(), storage)),
      blue(expression_factory<R, T>(configuration, element.child("B").first_child(), storage)) {}

template <class R, class T, class OutT>
std::shared_ptr<ExpressionData<OutT>> RGBDisplay<R, T, OutT>::evaluate(data::Cube const* cube,
                                                                       bool formatChanged) const {
    auto const& frame = this->frame_for(cube, formatChanged);
    std::array<expression_interface<R, T> const*, 3> const expressions{red.get(), green.get(), blue.get()};
    channel_arrays channels;
    if (userpluginsUseCUDA()) {
        // The index order here must match the red, green, blue order that the merge expects.
        for (std::size_t c = 0; c < 3; ++c) channels[c] = expressions[c]->evaluate(cube, formatChanged)->get_array();
        // Done before the launch, so a short channel is refused here rather than read by the GPU
        // merge.
        require_a_value_per_pixel(plain(channels), *frame->get_array());
        // Both ways write to the same frame from the channels already computed, so falling back
        // does not evaluate the expressions again.
        run_with_cpu_fallback(
            gpu_work::node,
            [&] {
                cuda::computation::mergeChannels({channels.begin(), channels.end()}, frame->get_gendata(),
                                                 static_cast<float>(maxmax));
            },
            [this] { return to_string(); }, [&] { merge_channels_on_cpu(plain(channels), *frame->get_array()); });
        return frame;
    }
    // The channels as tasks on the plug-in pool; a task's error reaches this thread once all three ended, and a
    // caller that is itself a worker of the pool runs what no other worker has taken.
    constexpr std::array<int, 3> channelIDs{0, 1, 2};
    std::vector<int> ids(channelIDs.begin(), channelIDs.end());
    std::map<int, std::shared_ptr<data::GenericData<float>>> results;
    // The tasks insert into one std::map, which is not safe for concurrent writes. The lock covers
    // the insertion alone; holding it during evaluate would make the channels run one by one.
    threads::mutex guard;
    common::runOnThreadPool(
        ids,
        [&](int id) {
            auto array = expressions[id]->evaluate(cube, formatChanged)->get_array();
            std::scoped_lock const lock(guard);
            results[id] = std::move(array);
        },
        getUserpluginThreadPool(), true);
    // at() throws if a channel has no result, where operator[] would insert a null pointer for the
    // merge to dereference.
    for (int id : channelIDs) channels[id] = results.at(id);
    merge_channels_on_cpu(plain(channels), *frame->get_array());
    return frame;
}

// All three must be told, since each expression may hold a cached buffer of its own.
template <class R, class T, class OutT>
void RGBDisplay<R, T, OutT>::invalidateBuffers() const {
    red->invalidateBuffers();
    green->invalidateBuffers();
    blue->invalidateBuffers();
}

template <class R, class T, class OutT>
std::string RGBDisplay<R, T, OutT>::to_string() const {
    return "{R => " + red->to_string() + ",\n     G => " + green->to_string() + ",\n     B => " + blue->to_string() +
           "}";
}

#define HSPEX_USERPLUGIN_RGB_DISPLAY(T) template class RGBDisplay<float, T, uint8_t>;
HSPEX_USERPLUGIN_CUBE_TYPES(HSPEX_USERPLUGIN_RGB_DISPLAY)

}  // namespace vexlar::userplugin
