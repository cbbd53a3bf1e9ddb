/*
 * Fills the state of one module from a product's XML node and refuses a product whose data cannot
 * give a usable calibration. The constructor reads the plain fields and calls load_calibration,
 * which settles the wavelengths, checks that the needed chunks are present and agree with each
 * other, and hands them to the calibration. load_factoryOffsets runs twice, once inside
 * load_calibration and once for the factoryOffsets field. The helpers in the unnamed namespace
 * turn property text into numbers or point pairs, and differ in whether bad text is refused, cut
 * short or replaced by a default.
 */
#include "baltora1_pimpl.hpp"
#include "vexlar/common/exceptions.hpp"
#include "vexlar/common/log.hpp"
#include "vexlar/common/numeric.hpp"
#include "vexlar/common/pugixml.hpp"
#include "vexlar/common/settings_file.hpp"

#include <cstdint>
#include <sstream>

namespace vexlar::mods::baltora {

using common::pugixml::evaluate_attribute;
using common::pugixml::evaluate_attribute_optional;
using common::pugixml::evaluate_id;
using common::pugixml::evaluate_id_optional;
using time_point = std::chrono::system_clock::time_point;

namespace {

// The reason goes to the debug log alone; the exception carries just the general translated
// message. A new check should therefore name its property in the reason, or the log will not tell
// which one failed.
[[noreturn]] void refuse_calibration(std::string const& reason) {
    log_debug(reason);
    throw common::exception_corrupted_calibration(translate("corrupted calibration"), 1);
}

// Unlike refuse_calibration, the text itself becomes the exception's message after translation, so
// it should be worded for a user.
[[noreturn]] void refuse_value(std::string const& text) { throw common::exception_invalid_value(translate(text), 1); }

// Numbers separated by one ';' each, up to the first text that is not a number.
template <class T>
std::vector<T> read_number_list(std::string const& text) {
    std::istringstream stream(text);
    std::vector<T> numbers;
    // Parsing ends silently at the first failed extraction: "450;460;x;470" gives {450, 460}, and
    // an empty text gives an empty list, which load_calibration takes as "not listed".
    for (T number; stream >> number;) {
        numbers.push_back(number);
        // Only a ';' directly behind the number is skipped. In "450 ;460" the space hides it, the
        // next extraction meets the ';' and fails, and the list ends as {450}.
        if (stream.peek() == ';') stream.ignore();
    }
    return numbers;
}

// The chunk of a chunk property: its first child, when the property has one.
std::optional<pugi::xml_node> chunk_of(pugi::xml_node const& product, char const* id) {
    // pugixml answers first_child on a null node with another null node, so a lookup without a
    // node and a property without content both end as nullopt.
    pugi::xml_node const chunk = common::pugixml::property_by_id(product, id).node().first_child();
    if (!chunk) return std::nullopt;
    return chunk;
}

// The id is pasted between single quotes into the XPath expression, so it must not contain one
// itself. Just the direct children of the product are searched, and no match gives a null node
// that callers have to expect.
pugi::xpath_node factory_property(pugi::xml_node const& product, std::string const& id) {
    return product.select_node(("property[@id='" + id + "']").c_str());
}

// Each line's first two cells, one pair per line, each cell read as loadCSV reads it. A line of fewer than two
// cells is refused rather than read as a padded 0.
std::vector<cv::Point_<float>> read_pairs(std::string const& text, std::string const& id) {
    // Lines are parsed one at a time so that the column count belongs to that line alone. For
    // example "1.5;2" followed by "3;4;9" gives (1.5, 2) and (3, 4); the third cell is dropped.
    std::vector<cv::Point_<float>> pairs;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        int columns = -1, rows = -1;
        std::shared_ptr<double> const cells = common::loadCSV<double>(line, columns, rows, ';');
        // A line without cells adds no pair, so the result can be shorter than the text has lines,
        // or empty. This test comes before the column check, which would otherwise refuse such a
        // line.
        if (rows == 0) continue;
        if (columns < 2) refuse_calibration(id + " holds a line of fewer than two values");
        pairs.emplace_back(static_cast<float>(cells.get()[0]), static_cast<float>(cells.get()[1]));
    }
    return pairs;
}

// The value attribute takes precedence over the element's text. The fallback depends on the
// source: an attribute that does not read as a number gives 1.0, such a text gives 0.0, and a
// property with neither gives 1.0.
double factory_zoom(pugi::xml_node const& product, std::string const& id) {
    pugi::xml_node const property = factory_property(product, id).node();
    pugi::xml_attribute const value = property.attribute("value");
    // A missing attribute reads as an empty string in pugixml, so missing and empty both move on
    // to the text.
    if (!std::string(value.value()).empty()) return evaluate_attribute_optional<double>(value).value_or(1.0);
    std::string const text = property.text().get();
    if (!text.empty()) return common::zzz_impl_string_to::string_to_optional<double>(text).value_or(0.0);
    log_debug(id + " is empty. using default value.");
    return 1.0;
}

// The property's value names a setting, whose value is taken; 1.0 whenever either is missing.
double named_setting(pugi::xml_node const& product, std::string const& id) {
    // Two lookups follow each other: the product gives the setting's name, the settings file its
    // value. A number written straight into the product property would be looked up as a name, not
    // used as the factor.
    pugi::xml_attribute const key = common::pugixml::property_node(product, id).get_value_attribute();
    if (!key) return 1.0;
    pugi::xpath_node const setting = common::settings_file::instance("").get_property(key.value());
    return evaluate_attribute_optional<double>(setting.node().attribute("value")).value_or(1.0);
}

}  // namespace

// Members are initialised in the order the struct declares them, whatever the order here.
// productData copies displayName and serialNumber and so must stay declared after both. The
// loaders are static and see just the product node, so they cannot depend on a field that is not
// ready yet. An exception from any initialiser means that no object comes into being.
Baltora1::pimpl::pimpl(pugi::xml_node const& product)
    : bitDepth(16),
      maxOverIlluminated(evaluate_id<std::uint32_t>(product, "MaxOverIlluminated")),
      displayName(evaluate_attribute<std::string>(product.attribute("displayName"))),
      serialNumber(evaluate_id<std::string>(product, "serialNumber")),
      calibrationDate(evaluate_attribute<time_point>(product.attribute("calibration_date"))),
      radiometricDate(evaluate_id_optional<time_point>(product, "radiometricDate")),
      channelId(evaluate_id<std::string>(product, "channelId")),
      channelIdPan(evaluate_id_optional<std::string>(product, "channelIdPan")),
      principalChannel(evaluate_id<std::uint32_t>(product, "principalChannel")),
      calibration(load_calibration(product)),
      distanceCalibZoom(evaluate_id<double>(product, "distanceCalibZoom")),
      distanceMaxOffsetX(evaluate_id<std::uint32_t>(product, "distanceMaxOffsetX")),
      distanceMaxOffsetY(evaluate_id<std::uint32_t>(product, "distanceMaxOffsetY")),
      autoExpInterval(evaluate_id<std::uint32_t>(product, "autoExpInterval")),
      autoExpTarget(evaluate_id<std::uint32_t>(product, "autoExpTarget")),
      autoExpMax(evaluate_id<std::uint32_t>(product, "autoExpMax")),
      crossCorrelZoom(named_setting(product, "distance_calibration_zoom_in")),
      crossCorrelResize(named_setting(product, "distance_calibration_resize")),
      maxMeanDark(evaluate_id<std::uint16_t>(product, "MaxMeanDark")),
      productData(std::make_shared<data::ProductData>(data::ProductData{displayName, serialNumber})),
      factoryOffsets(load_factoryOffsets(product)) {
    log_debug("distance_calib_zoom: " + std::to_string(distanceCalibZoom));
    log_debug("cross_correl_zoom: " + std::to_string(crossCorrelZoom));
    log_debug("cross_correl_resize: " + std::to_string(crossCorrelResize));
    log_debug("Status of Pan: " + std::to_string(channelIdPan ? 1 : 0));
}

Baltora1::pimpl::~pimpl() = default;

// Wavelengths come from the first source that yields numbers: the list wl_vec, then wl_min plus
// the entries of wl_delta_vec, then an even range from wl_min to wl_max. The cheap presence checks
// run before the chunks are parsed, and the constructor of the result is chosen by whether a list
// and a lattice exist.
baltora_processing::calibration Baltora1::pimpl::load_calibration(pugi::xml_node const& product) {
    using namespace baltora_common;
    log_debug("ostrel product load calibration");

    std::vector<unsigned> listed = read_number_list<unsigned>(evaluate_id<std::string>(product, "wl_vec", ""));
    unsigned wl_min = 0, wl_max = 0, wl_step = 0, channels = 0;
    if (listed.empty()) {
        wl_min = evaluate_id<std::uint32_t>(product, "wl_min");
        if (wl_min == 0) refuse_value("wl_min not set");
        // Each delta counts from wl_min, not from the entry before it. A negative one works
        // through unsigned wrap-around: 450 with a delta of -10 gives 440.
        for (std::int32_t const delta :
             read_number_list<std::int32_t>(evaluate_id<std::string>(product, "wl_delta_vec", "")))
            listed.push_back(wl_min + static_cast<unsigned>(delta));
    }
    if (listed.empty()) {
        wl_max = evaluate_id<std::uint32_t>(product, "wl_max");
        channels = evaluate_id<std::uint32_t>(product, "channels");
        // The step divides by channels - 1 in unsigned arithmetic.
        if (channels < 2) refuse_value("The wavelength range needs at least two channels.");
        if (wl_max < wl_min) refuse_value("The wavelength range ends below its start.");
        // Whole-number division drops the remainder. From 400 to 1000, 61 channels give 600 / 60 =
        // 10, while 62 channels give 600 / 61 = 9, and 61 steps of 9 cover just 549 of the 600.
        wl_step = (wl_max - wl_min) / (channels - 1);
    }

    std::optional<pugi::xml_node> const dispersion_chunk = chunk_of(product, "dispersion");
    std::optional<pugi::xml_node> const homography_chunk = chunk_of(product, "homography");
    std::optional<pugi::xml_node> const lens_chunk = chunk_of(product, "lensCalibration");
    std::optional<pugi::xml_node> const lattice_chunk = chunk_of(product, "latticeCalibration");
    std::optional<pugi::xml_node> const bad_pixels_chunk = chunk_of(product, "badPixelsPos");
    std::optional<pugi::xml_node> const pan_homography_chunk = chunk_of(product, "pan_homography");
    std::optional<pugi::xml_node> const pan_lens_chunk = chunk_of(product, "pan_lensCalibration");

    std::string missing;
    // One name is reported even when several chunks are absent: dispersion first, then homography,
    // and lensCalibration when it alone is missing. Once this check has passed, the three
    // optionals dereferenced below are known to hold a chunk.
    if (!dispersion_chunk) {
        missing = "dispersion";
    } else if (!lens_chunk) {
        missing = homography_chunk ? "lensCalibration" : "homography";
    } else if (!homography_chunk) {
        missing = "homography";
    }
    if (!missing.empty()) refuse_calibration(" missing or corrupted property " + missing + "in factory file");

    log_debug("ostrel product load calibraiton - lens");
    lensCalib::data const lens(*lens_chunk);
    log_debug("ostrel product load calibraiton - homography");
    homography::data const homo(*homography_chunk);
    // The readers only log a chunk of another version; the models need at least one channel each, the same
    // number in both, and the principal channel among them.
    std::uint32_t const principal = evaluate_id<std::uint32_t>(product, "principalChannel");
    if (lens.roi.empty()) refuse_calibration("lensCalibration yields no channel");
    if (homo.homographies.empty()) refuse_calibration("homography yields no channel");
    if (lens.roi.size() != homo.homographies.size())
        refuse_calibration("lensCalibration and homography differ in their channel counts");
    // The principal channel is an index from zero: with 10 channels, 0 to 9 pass and 10 is
    // refused.
    if (principal >= lens.roi.size()) refuse_calibration("principalChannel is not below the channel count");
    log_debug("ostrel product load calibraiton - dispersion");
    // Bad pixels are optional; without their chunk the reader receives an empty optional and
    // loading goes on.
    dispersion::data const disp(*dispersion_chunk, bad_pixels_chunk);

    bool const no_offsets = evaluate_id<bool>(product, "force_spectral_no_offsets", false);
    log_debug("loading opencv calibration data from factory file...");

    std::unique_ptr<pan_image> pan;
    // Both pan chunks are needed. With just one of them pan stays null, and nothing is logged
    // about it. The pan image also takes the square size of the main homography, so that one has
    // to be read first.
    if (pan_homography_chunk && pan_lens_chunk) {
        log_debug("loading additional pan-image calibration ");
        homography::data const pan_homo(*pan_homography_chunk);
        lensCalib::data const pan_lens(*pan_lens_chunk);
        pan = std::make_unique<pan_image>(pan_lens, pan_homo, homo.square_size);
    }

    offsets const factory = load_factoryOffsets(product);

    std::optional<latticeCalib::data> lattice;
    if (lattice_chunk) {
        log_debug("ostrel product load calibraiton - lattice");
        lattice.emplace(*lattice_chunk);
    }

    // A list leaves wl_max, wl_step and channels at 0, so those must not be passed on here. The
    // list is moved into shared ownership and is empty afterwards.
    if (!listed.empty()) {
        auto wavelengths = std::make_shared<std::vector<unsigned>>(std::move(listed));
        if (lattice) return {lens, homo, disp, *lattice, wavelengths, factory, std::move(pan), no_offsets};
        return {lens, homo, disp, wavelengths, factory, std::move(pan), no_offsets};
    }
    if (lattice)
        return {lens, homo, disp, *lattice, wl_min, wl_max, wl_step, channels, factory, std::move(pan), no_offsets};
    return {lens, homo, disp, wl_min, wl_max, wl_step, channels, factory, std::move(pan), no_offsets};
}

// Both offsets may be absent without an error; they then stay nullopt while the zooms fall back to
// their defaults. Text that is present but malformed is refused.
baltora_common::offsets Baltora1::pimpl::load_factoryOffsets(pugi::xml_node const& product) {
    std::optional<std::vector<cv::Point_<float>>> channel_offsets;
    if (std::optional<std::string> const text =
            get_value_or_text_from_xml_node(factory_property(product, "FACTORY_DISTANCE_CUBE_OFFSETS"))) {
        channel_offsets = read_pairs(*text, "FACTORY_DISTANCE_CUBE_OFFSETS");
    }
    std::optional<cv::Point_<float>> pan_offset;
    if (std::optional<std::string> const text =
            get_value_or_text_from_xml_node(factory_property(product, "FACTORY_DISTANCE_PAN_OFFSETS"))) {
        std::vector<cv::Point_<float>> const pairs = read_pairs(*text, "FACTORY_DISTANCE_PAN_OFFSETS");
        // A line with a single value was already refused in read_pairs, so this catches text whose
        // lines hold no cells at all. Without it front() would be called on an empty vector.
        if (pairs.empty()) refuse_calibration("FACTORY_DISTANCE_PAN_OFFSETS holds fewer than two values");
        pan_offset = pairs.front();
    }
    double const zoom = factory_zoom(product, "FACTORY_DISTANCE_ZOOM");
    double const pan_distance_zoom = factory_zoom(product, "FACTORY_PAN_DISTANCE_ZOOM");
    // The values are positional, with the pan offset ahead of the zoom. The item names in the
    // header list those two the other way round.
    return {channel_offsets, pan_offset, zoom, true, pan_distance_zoom, -1.0};
}

// The value attribute wins over the element's text: value "1;2" with text "3;4" gives "1;2". A
// null node, and one where both are empty, give nullopt, so callers treat absent and empty alike.
std::optional<std::string> Baltora1::pimpl::get_value_or_text_from_xml_node(pugi::xpath_node const& node) {
    if (!node) {
        log_debug("node is null ignoring");
        return std::nullopt;
    }
    std::string value = node.node().attribute("value").value();
    if (!value.empty()) return value;
    std::string text = node.node().text().get();
    if (!text.empty()) return text;
    log_debug("node is empty ignoring");
    return std::nullopt;
}

}  // namespace vexlar::mods::baltora
