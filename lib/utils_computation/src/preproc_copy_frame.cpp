/*
 * Copies the pixels of one frame of a shot into a region of another, cropping, picking one
 * channel, resizing, rotating and scaling values on the way where asked. The constructor fills the
 * settings from an XML element. On apply, the element type of the source is found first, then that
 * of the destination, and apply_full_specific does the work with both types known at compile time.
 * The destination is written in place, so it must be in the shot before the copy runs. A missing
 * id raises, whereas an empty list or an unhandled element type makes the copy do nothing.
 */
#include "vexlar/computation/preproc_copy_frame.hpp"

#include "vexlar/common/exceptions.hpp"
#include "vexlar/common/pugixml.hpp"
#include "vexlar/data/GenericData.h"

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <sstream>
#include <string_view>
#include <type_traits>

namespace vexlar::computation::preprocessing {
namespace {

// Because this cannot return, callers go on as if their check had passed: first_item dereferences
// its iterator right after the call.
[[noreturn]] void refuse(char const* text) { throw common::exception_invalid_value(translate(text), 1); }

// Sets `field` from the attribute when it is present and reads as the field's type.
template <class T>
void read(pugi::xml_node const& node, char const* name, T& field) {
    if (auto const value = common::pugixml::evaluate_attribute_optional<T>(node.attribute(name))) field = *value;
}

// The first item under `id`, or null when the entry's list is empty; raises with `missing` when the shot
// lacks the id.
std::shared_ptr<data::IData> first_item(data::shot_data_map const& shot, std::string const& id, char const* missing) {
    auto const entry = shot.find(id);
    if (entry == shot.end()) refuse(missing);
    // Only the front item counts; further items in the list are neither read nor written.
    return entry->second.empty() ? nullptr : entry->second.front();
}

// Calls visit(std::type_identity<T>{}, array) for the first element type a copy handles that the item is an
// array of; nothing for a null item or another kind. Whether it called.
template <class Visit>
bool visit_copyable(std::shared_ptr<data::IData> const& item, Visit&& visit) {
    // The cast of a null item gives null, so a null item falls through all the attempts without a
    // check of its own.
    auto const as = [&]<class T>(std::type_identity<T> type) {
        auto array = std::dynamic_pointer_cast<data::GenericData<T>>(item);
        if (!array) return false;
        // The static type is dropped here and travels in the tag instead, which is what makes the
        // static_casts in apply_full_specific valid.
        visit(type, std::shared_ptr<data::IGenericData>(std::move(array)));
        return true;
    };
    return as(std::type_identity<unsigned char>{}) || as(std::type_identity<unsigned short>{}) ||
           as(std::type_identity<float>{});
}

}  // namespace

// The mere presence of a child element switches its step on; attributes it lacks keep the members'
// defaults. Angles and regions are not checked here but on apply, when the frames are known.
CopyFrame::CopyFrame(pugi::xml_node const& element) {
    read(element, "from_id", from_id);
    read(element, "to_id", to_id);
    read(element, "to_x_pos", to_x_pos);
    read(element, "to_y_pos", to_y_pos);
    read(element, "from_channel", from_channel);
    for (pugi::xml_node const child : element.children()) {
        std::string_view const name = child.name();
        if (name == "crop") {
            crop = true;
            read(child, "x_pos", crop_x_pos);
            read(child, "y_pos", crop_y_pos);
            read(child, "width", crop_width);
            read(child, "height", crop_height);
        } else if (name == "resize") {
            resize = true;
            read(child, "width", resize_width);
            read(child, "height", resize_height);
        } else if (name == "rotate") {
            rotate = true;
            read(child, "degrees", degrees);
        } else if (name == "value_scale") {
            value_scale = true;
            read(child, "factor", factor);
        }
    }
}

void CopyFrame::apply(data::shot_data_map& shot) const {
    auto const source =
        first_item(shot, from_id,
                   "Calibration preprocessor directive is invalid! Cannot find specified source data for frame copy!");
    visit_copyable(source, [&]<class S>(std::type_identity<S>, std::shared_ptr<data::IGenericData> array) {
        apply_src_specific<S>(shot, std::move(array));
    });
}

template <class S>
void CopyFrame::apply_src_specific(data::shot_data_map& shot, std::shared_ptr<data::IGenericData> source) const {
    auto const destination = first_item(
        shot, to_id,
        "Calibration preprocessor directive is invalid! Cannot find specified destination data for frame copy!");
    visit_copyable(destination, [&]<class D>(std::type_identity<D>, std::shared_ptr<data::IGenericData> array) {
        apply_full_specific<S, D>(source, std::move(array));
    });
}

template <class S, class D>
void CopyFrame::apply_full_specific(std::shared_ptr<data::IGenericData> source,
                                    std::shared_ptr<data::IGenericData> destination) const {
    // The headers refer to the frames' own pixels, so writing through a region of `to` changes the
    // destination frame itself.
    cv::Mat const from = static_cast<data::GenericData<S> const&>(*source)._getMatHeader();
    cv::Mat const to = static_cast<data::GenericData<D> const&>(*destination)._getMatHeader();
    // A frame copied into itself reads from a copy wherever the image still shares the frame's pixels.
    auto const detached = [&](cv::Mat const& image) {
        // datastart stays that of the whole matrix when a region is taken, so a cropped view is
        // still recognised as sharing the frame although its data pointer differs.
        return source == destination && image.datastart == from.datastart ? image.clone() : image;
    };
    bool const same_channels = from.channels() == to.channels();
    // With nothing to transform, the pixels are copied as they are. The region is checked by
    // cv::Mat's own range assertion, since the bounds check further down is not reached.
    if (std::is_same_v<S, D> && same_channels && !crop && !resize && !rotate && !value_scale) {
        cv::Mat target(to, cv::Rect(to_x_pos, to_y_pos, from.cols, from.rows));
        detached(from).copyTo(target);
        return;
    }

    // The order of the steps fixes the meaning of the settings: crop coordinates are source
    // pixels, and the resize dimensions apply before the rotation. A crop of 200 × 100 resized to
    // 100 × 50 and turned by 90 degrees covers 50 × 100 pixels of the destination.
    cv::Mat work = crop ? cv::Mat(from, cv::Rect(crop_x_pos, crop_y_pos, crop_width, crop_height)) : from;
    if (!same_channels) {
        cv::Mat picked;
        // from_channel matters only when the channel counts differ. The result has one channel, so
        // the destination needs exactly one as well to pass the type assertion at the end.
        cv::extractChannel(work, picked, from_channel);
        work = picked;
    }
    if (resize) {
        cv::Mat resized;
        // OpenCV derives the scale from a non-empty target size and then ignores the factors 1.0
        // and 0.0.
        cv::resize(work, resized, cv::Size(resize_width, resize_height), 1.0, 0.0, cv::INTER_LINEAR);
        work = resized;
    }
    if (rotate && degrees != 0) {
        int code = 0;
        switch (degrees) {
        case 90: code = cv::ROTATE_90_CLOCKWISE; break;
        case 180: code = cv::ROTATE_180; break;
        case 270: code = cv::ROTATE_90_COUNTERCLOCKWISE; break;
        // Only the listed angles are accepted; even 360 is refused, while 0 never gets here.
        default:
            refuse(
                "Calibration preprocessor directive is invalid! Rotation only supported for 90, 180 or 270 degrees!");
        }
        cv::Mat rotated;
        cv::rotate(work, rotated, code);
        work = rotated;
    }

    cv::Rect const target(to_x_pos, to_y_pos, work.cols, work.rows);
    // The intersection equals the target only when the target lies wholly inside. A 100 pixel wide
    // image at x = 600 in a 640 pixel wide frame intersects in 40 columns and is refused.
    if ((target & cv::Rect(0, 0, to.cols, to.rows)) != target)
        refuse("Calibration preprocessor directive is invalid! Destination for frame copy is out of bounds!");

    // Integer targets round to nearest and saturate, as convertTo does. Widening scales in the wider type,
    // narrowing before the narrowing conversion, so that the factor works on the unsaturated values.
    int const depth = cv::DataType<D>::depth;
    // True for uint8 to uint16 and for integers to float; false for uint16 to uint8 and for float
    // to integers.
    constexpr bool widening = !std::is_same_v<S, D> &&
                              (std::is_floating_point_v<D> || (!std::is_floating_point_v<S> && sizeof(D) > sizeof(S)));
    cv::Mat converted;
    if constexpr (std::is_same_v<S, D>) {
        if (value_scale)
            work.convertTo(converted, depth, factor);
        else
            converted = work;
    } else if constexpr (widening) {
        // A uint8 value of 200 with factor 2 becomes 400 in uint16; scaled before the conversion
        // it would stop at 255.
        work.convertTo(converted, depth, 1.0);
        if (value_scale) converted.convertTo(converted, depth, factor);
    } else {
        // One call scales and narrows: 1000 in uint16 with factor 0.1 becomes 100 in uint8, where
        // converting first would cut it to 255 and give about 25.
        work.convertTo(converted, depth, value_scale ? factor : 1.0);
    }

    cv::Mat view(to, target);
    // copyTo would quietly give the view new memory of another type instead of writing the frame.
    CV_Assert(converted.type() == view.type());
    // Without a type change or scaling, `converted` may still be a view of the source, for example
    // after a crop alone. It is then cloned, so that overlapping regions of one frame are not
    // overwritten while being read.
    detached(converted).copyTo(view);
}

// Steps that are off are left out, but the channel is printed even when equal channel counts make
// it irrelevant.
std::string CopyFrame::toString() const {
    std::ostringstream text;
    text << getName() << "(From '" << from_id << "'[" << from_channel << "]; To '" << to_id << "'; At (" << to_x_pos
         << ", " << to_y_pos << ")){ Processing options: ";
    if (crop)
        text << "Crop: (" << crop_x_pos << ", " << crop_y_pos << ")[" << crop_width << ", " << crop_height << "]; ";
    if (resize) text << "Resize: [" << resize_width << ", " << resize_height << "]; ";
    if (rotate) text << "Rotate: " << degrees << " Degrees; ";
    if (value_scale) text << "Value Scale by: " << factor << "; ";
    text << "}";
    return text.str();
}

}  // namespace vexlar::computation::preprocessing
