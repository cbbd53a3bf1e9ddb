/*
 * Checks what Baumer2DeviceState makes of a device's XML element: which items it insists on, which
 * defaults and limits it applies, how it follows "_ref" properties into the settings, and what it
 * logs. A small builder starts from an element that is accepted; each table case changes a few
 * items, builds the state from the resulting text and compares members or the exception. The
 * settings are shared by the whole process and must be loaded before the first state is built,
 * which the suite's set-up does.
 */
#include "vexlar/mods/baumer/baumer2_device_state.hpp"

#include "vexlar/common/exceptions.hpp"
#include "vexlar/common/settings_file.hpp"

#include "hspex_test/capturing_sink.hpp"
#include "hspex_test/settings_directory.hpp"

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

namespace vexlar::mods::baumer {
namespace {

using data::TriggerMode::TriggerMode;
using hspex_test::scoped_capture;
// The smallest positive normal double. It is the lower limit of the gain and of the effective
// integration time when the element names none, so a gain of 0 is raised to it.
constexpr double smallest = 2.2250738585072014e-308;
// The largest finite double, which is the gain's upper limit when gain_max is missing.
constexpr double largest = 1.7976931348623157e308;

// A device element that builds, changed item by item: a value sets an item, nullopt removes it.
class element {
public:
    using items = std::vector<std::pair<std::string, std::optional<std::string>>>;

    // The setters differ only in the list they change and return the element itself, so changes
    // can be chained, as in e.node("gain_min", "5").node("gain_max", "4").
    element& device_attribute(std::string const& id, std::optional<std::string> value) {
        return set(device_attributes, id, value);
    }
    element& device(std::string const& id, std::optional<std::string> value) {
        return set(device_properties, id, value);
    }
    element& node_attribute(std::string const& id, std::optional<std::string> value) {
        return set(node_attributes, id, value);
    }
    element& node(std::string const& id, std::optional<std::string> value) { return set(node_properties, id, value); }
    // Drops the node with its channel, attributes and properties from the text; the lists keep
    // their items but are no longer written.
    element& without_node() {
        with_node = false;
        return *this;
    }

    // The document is local and gone when the state is returned, so the tests read the state
    // without its XML. A text that does not parse is reported in full, and the constructor still
    // runs.
    Baumer2DeviceState build() const {
        pugi::xml_document document;
        EXPECT_TRUE(document.load_string(xml().c_str())) << xml();
        return Baumer2DeviceState(document.document_element());
    }

private:
    element& set(items& list, std::string const& id, std::optional<std::string> const& value) {
        // The old item is removed before the new one is added, so an id appears at most once per
        // list; a duplicate attribute would not be well-formed XML. A changed item moves to the
        // end, which makes the order of calls the order in the text.
        std::erase_if(list, [&](auto const& item) { return item.first == id; });
        if (value) list.emplace_back(id, value);
        return *this;
    }

    // Values go into the text unescaped, so a case must not use quotes, ampersands or angle
    // brackets.
    std::string xml() const {
        auto attributes = [](items const& list) {
            std::string text;
            // Dereferencing is sound because set() stores an item only when it has a value, and
            // the starting lists below hold no nullopt.
            for (auto const& [id, value] : list) text += " " + id + "=\"" + *value + "\"";
            return text;
        };
        auto properties = [](items const& list) {
            std::string text;
            for (auto const& [id, value] : list) text += "<property id=\"" + id + "\" value=\"" + *value + "\"/>";
            return text;
        };
        std::string text = "<device plugin=\"Baumer2\" id=\"c1\"" + attributes(device_attributes) + ">" +
                           properties(device_properties);
        // The channel is written with the node, so a state built from this element has "ch0" as
        // its channel unless the node is left out.
        if (with_node)
            text += "<node" + attributes(node_attributes) + "><channel id=\"ch0\"/>" + properties(node_properties) +
                    "</node>";
        return text + "</device>";
    }

    // The starting items. Taking away displayName, model, deviceTimeFreq, gain or sensor_type
    // makes the constructor throw.
    items device_attributes{{"displayName", "cam"}};
    // packet_delay_ref holds the name of a setting, not a number: "delay" leads to the 1234 loaded
    // for the suite.
    items device_properties{{"model", "VCXG-51M"}, {"deviceTimeFreq", "1000000000"}, {"packet_delay_ref", "delay"}};
    // The two flips differ, so mixing them up would show, and the factor 2 differs from the 0.01
    // used when the attribute is missing.
    items node_attributes{{"flipX", "false"}, {"flipY", "true"}, {"gain", "1.5"}, {"integrationTimeFact", "2"}};
    items node_properties{{"sensor_type", "IMX264"}};
    bool with_node = true;
};

class BaumerDeviceState : public testing::Test {
protected:
    // The settings that "_ref" properties name; the state opens the settings with an empty directory, which
    // then finds them loaded.
    static void SetUpTestSuite() {
        // The process id keeps test processes running side by side out of each other's directory.
        // "unreadable" holds a word where a number is wanted, and "packet_size" is negative to
        // show that the sign survives.
        hspex_test::settings_directory const directory("baumer_state_" + std::to_string(getpid()),
                                                       {{"delay", "1234"},
                                                        {"buffers_8", "8"},
                                                        {"buffers_7", "7"},
                                                        {"driver_model", "Socket"},
                                                        {"packet_size", "-9000"},
                                                        {"unreadable", "many"}});
        // The directory object lasts only until this function returns, so the settings have to be
        // read here.
        common::settings_file::instance(directory.path.string());
    }
};

// Logged on each successful construction whose element sets no hardware binning, after any other
// line, so it closes the expected lists.
std::string const hw_binning_line = "cam hw binning: 1 / 1";

TEST_F(BaumerDeviceState, MissingOrUnusableRequiredItemsAreRefused) {
    struct refusal {
        char const* name;
        std::function<void(element&)> change;
        bool xml_error;  // else invalid value
    };
    // An item that is missing or cannot be used as read, such as a deviceTimeFreq of 0, gives the
    // XML error. Limits that are readable but leave no usable range, such as a gain_min of 5 above
    // a gain_max of 4, give the invalid value error.
    refusal const cases[] = {
        {"no gain", [](element& e) { e.node_attribute("gain", std::nullopt); }, true},
        {"no node", [](element& e) { e.without_node(); }, true},
        {"no model", [](element& e) { e.device("model", std::nullopt); }, true},
        {"no sensor_type", [](element& e) { e.node("sensor_type", std::nullopt); }, true},
        {"no deviceTimeFreq", [](element& e) { e.device("deviceTimeFreq", std::nullopt); }, true},
        {"deviceTimeFreq 0", [](element& e) { e.device("deviceTimeFreq", "0"); }, true},
        {"no displayName", [](element& e) { e.device_attribute("displayName", std::nullopt); }, true},
        {"flipX maybe", [](element& e) { e.node_attribute("flipX", "maybe"); }, true},
        {"fps_max 0", [](element& e) { e.node("fps_max", "0"); }, false},
        {"gain_min above gain_max", [](element& e) { e.node("gain_min", "5").node("gain_max", "4"); }, false},
    };
    for (auto const& c : cases) {
        // A fresh element for each case, so that no change carries over to the next.
        element e;
        c.change(e);
        if (c.xml_error)
            EXPECT_THROW(e.build(), common::exception_xml_error) << c.name;
        else
            EXPECT_THROW(e.build(), common::exception_invalid_value) << c.name;
    }
}

TEST_F(BaumerDeviceState, ReadsTheElement) {
    // One case: a change to the element, a check of the state built from it, and the complete list
    // of lines logged meanwhile, in order.
    struct reading {
        char const* name;
        std::function<void(element&)> change;
        std::function<void(Baumer2DeviceState const&)> check;
        std::vector<std::string> logged;
    };
    // Without availpixelFormat the list holds just the init_pixelFormat, "Mono12p" in the case
    // below; an availpixelFormat that is present but empty gives an empty list instead.
    auto formats = [](Baumer2DeviceState const& s) { return s.stopped_vars.value.available_pixel_formats; };
    // Software is the mode when no trigger names are given, and also when init_triggerMode is not
    // a known name; the latter is logged as well.
    auto mode = [](Baumer2DeviceState const& s) { return s.stopped_vars.value.trigger_mode; };
    // Expected both when the reference names a setting that does not exist and when the setting is
    // not a number. Neither stops the construction; the delay is merely left unset.
    std::string const missing_delay =
        "Missing packed delay setting on device cam. Check setting files. System "
        "performance propably distrubed.";
    // The buffer cases below follow one pattern. A primary device gets 2 buffers whether or not a
    // count is set. Any other device gets the set count if it is within the maximum, so 7 stays 7
    // under a limit of 10. Without a reference it gets 5, and a count above the maximum also ends
    // at 5, as with 7 set and deviceBuffers_max 3.
    reading const cases[] = {
        {"as given",
         [](element&) {},
         [](Baumer2DeviceState const& s) {
             EXPECT_EQ(s.display_name, "cam");
             EXPECT_EQ(s.model, "VCXG-51M");
             EXPECT_FALSE(s.flip_x.value);
             EXPECT_TRUE(s.flip_y.value);
             EXPECT_EQ(s.gain.value.value, 1.5);
             EXPECT_EQ(s.channel_id, "ch0");
             EXPECT_EQ(s.sensor_type, "IMX264");
             EXPECT_EQ(s.device_time_frequency, 1000000000u);
             // From here on several values come from defaults, since the element names no queue
             // size, frame rate, integration time or pixel format.
             EXPECT_EQ(s.driver_queue_size, 4096u);
             EXPECT_EQ(s.fps.value.value, 1.0);
             EXPECT_EQ(s.exposure.value.integration_time.value, 1.0);
             EXPECT_EQ(s.exposure.value.integration_time_factor.value, 2.0);
             EXPECT_EQ(s.stopped_vars.value.pixel_format, "Mono8");
             // Found by following packet_delay_ref to the setting "delay".
             EXPECT_EQ(s.packet_delay, 1234u);
             EXPECT_EQ(s.timestamp_mode, 0);
             EXPECT_EQ(s.hardware_binning, (Baumer2DeviceState::binning_t{1, 1}));
             // Software binning stays unset unless asked for, whereas hardware binning has a value
             // of 1 / 1 from the start.
             EXPECT_FALSE(s.software_binning);
             EXPECT_TRUE(s.allow_fragmentation);
             EXPECT_FALSE(s.require_sensor_id);
         },
         {hw_binning_line}},
        {"gain 0",
         [](element& e) { e.node_attribute("gain", "0"); },
         [](Baumer2DeviceState const& s) {
             // A gain of 0 lies below the lower limit and is raised to it instead of being
             // refused.
             EXPECT_EQ(s.gain.value.value, smallest);
             EXPECT_EQ(s.gain.value.maximum, largest);
         },
         {hw_binning_line}},
        {"gain limits",
         [](element& e) { e.node("gain_min", "2").node("gain_max", "8"); },
         [](Baumer2DeviceState const& s) {
             // The element's gain of 1.5 is below gain_min, so it is raised to 2; it does not
             // cause an error.
             EXPECT_EQ(s.gain.value.value, 2.0);
             EXPECT_EQ(s.gain.value.maximum, 8.0);
         },
         {hw_binning_line}},
        {"two formats and an empty one",
         [](element& e) { e.device("availpixelFormat", "Mono8;;Mono12"); },
         [&](Baumer2DeviceState const& s) {
             // An empty part between two separators is kept as an entry of its own. A separator at
             // the very end adds none, as the next case shows.
             EXPECT_EQ(formats(s), (std::vector<std::string>{"Mono8", "", "Mono12"}));
         },
         {hw_binning_line}},
        {"a trailing separator",
         [](element& e) { e.device("availpixelFormat", "Mono8;"); },
         [&](Baumer2DeviceState const& s) { EXPECT_EQ(formats(s), std::vector<std::string>{"Mono8"}); },
         {hw_binning_line}},
        {"no formats",
         [](element& e) { e.device("availpixelFormat", ""); },
         [&](Baumer2DeviceState const& s) { EXPECT_TRUE(formats(s).empty()); },
         {hw_binning_line}},
        {"formats absent",
         [](element& e) { e.device("init_pixelFormat", "Mono12p"); },
         [&](Baumer2DeviceState const& s) { EXPECT_EQ(formats(s), std::vector<std::string>{"Mono12p"}); },
         {hw_binning_line}},
        {"no trigger names",
         [](element&) {},
         [&](Baumer2DeviceState const& s) { EXPECT_EQ(mode(s), data::TriggerMode::Software); },
         {hw_binning_line}},
        {"names for External and Free",
         [](element& e) { e.device("triggerMode_name_Free", "free").device("triggerMode_name_External", "Line0"); },
         [&](Baumer2DeviceState const& s) {
             // Free is added to the element first, yet External is chosen, so the choice does not
             // follow the order of the properties.
             EXPECT_EQ(mode(s), data::TriggerMode::External);
             // The whole map is compared, so a mode without a name must not get an entry.
             EXPECT_EQ(s.trigger_mode_names, (std::map<TriggerMode, std::string>{{data::TriggerMode::External, "Line0"},
                                                                                 {data::TriggerMode::Free, "free"}}));
         },
         {hw_binning_line}},
        {"init_triggerMode Free",
         [](element& e) { e.device("init_triggerMode", "Free"); },
         [&](Baumer2DeviceState const& s) { EXPECT_EQ(mode(s), data::TriggerMode::Free); },
         {hw_binning_line}},
        {"init_triggerMode Bogus",
         [](element& e) { e.device("init_triggerMode", "Bogus"); },
         [&](Baumer2DeviceState const& s) { EXPECT_EQ(mode(s), data::TriggerMode::Software); },
         {"Invalid factory file property value 'Bogus'.", hw_binning_line}},
        {"primary with 8 buffers",
         [](element& e) { e.device_attribute("primary", "true").device("device_buffer_count_ref", "buffers_8"); },
         [](Baumer2DeviceState const& s) { EXPECT_EQ(s.device_buffer_count.value, 2u); },
         {hw_binning_line}},
        {"at most 3 buffers, 7 set",
         [](element& e) { e.device("deviceBuffers_max", "3").device("device_buffer_count_ref", "buffers_7"); },
         [](Baumer2DeviceState const& s) { EXPECT_EQ(s.device_buffer_count.value, 5u); },
         {hw_binning_line}},
        {"at most 10 buffers, 7 set",
         [](element& e) { e.device("device_buffer_count_ref", "buffers_7"); },
         [](Baumer2DeviceState const& s) { EXPECT_EQ(s.device_buffer_count.value, 7u); },
         {hw_binning_line}},
        {"no buffer reference",
         [](element&) {},
         [](Baumer2DeviceState const& s) { EXPECT_EQ(s.device_buffer_count.value, 5u); },
         {hw_binning_line}},
        {"no buffer reference, primary",
         [](element& e) { e.device_attribute("primary", "true"); },
         [](Baumer2DeviceState const& s) { EXPECT_EQ(s.device_buffer_count.value, 2u); },
         {hw_binning_line}},
        {"packet delay naming a missing setting",
         [](element& e) { e.device("packet_delay_ref", "no_such_key"); },
         [](Baumer2DeviceState const& s) { EXPECT_FALSE(s.packet_delay); },
         {missing_delay, hw_binning_line}},
        {"packet delay unreadable",
         [](element& e) { e.device("packet_delay_ref", "unreadable"); },
         [](Baumer2DeviceState const& s) { EXPECT_FALSE(s.packet_delay); },
         {missing_delay, hw_binning_line}},
        {"other references",
         [](element& e) {
             // Each of these properties names a setting, and two properties may name the same one:
             // "delay" serves the packet delay and the transmission delay alike.
             e.device("transmission_delay_ref", "delay")
                 .device("stream_driver_model_ref", "driver_model")
                 .device("forced_packet_size_ref", "packet_size");
         },
         [](Baumer2DeviceState const& s) {
             EXPECT_EQ(s.transmission_delay, 1234u);
             EXPECT_EQ(s.stream_driver_model, "Socket");
             // The size is signed and passed on as it stands, neither clamped to 0 nor turned
             // positive.
             EXPECT_EQ(s.forced_packet_size, -9000);
         },
         {hw_binning_line}},
        {"no integrationTimeFact",
         [](element& e) { e.node_attribute("integrationTimeFact", std::nullopt); },
         [](Baumer2DeviceState const& s) { EXPECT_EQ(s.exposure.value.integration_time_factor.value, 0.01); },
         {hw_binning_line}},
        {"integrationTimeFact_max 2.5",
         [](element& e) { e.node_attribute("integrationTimeFact", "7").node("integrationTimeFact_max", "2.5"); },
         [](Baumer2DeviceState const& s) {
             // The limit loses its fraction, so 2.5 becomes 2. A limit that is not a number is
             // ignored in the next case, which leaves the maximum at 100.
             EXPECT_EQ(s.exposure.value.integration_time_factor.maximum, 2.0);
             // The factor of 7 is then cut to the limit already reduced, giving 2 and not 2.5.
             EXPECT_EQ(s.exposure.value.integration_time_factor.value, 2.0);
         },
         {hw_binning_line}},
        {"integrationTimeFact_max without a number",
         [](element& e) { e.node("integrationTimeFact_max", "x"); },
         [](Baumer2DeviceState const& s) { EXPECT_EQ(s.exposure.value.integration_time_factor.maximum, 100.0); },
         {hw_binning_line}},
        {"effective time limited",
         [](element& e) { e.node("integrationTime_min", "0.5").node("integrationTime_max", "900"); },
         [](Baumer2DeviceState const& s) {
             // The effective time starts at its lower limit. It is not worked out from the time
             // and the factor here: 1.0 times 2.0 is 2.0, which would fit between 0.5 and 900.
             EXPECT_EQ(s.exposure.value.effective_integration_time.value, 0.5);
             EXPECT_EQ(s.exposure.value.effective_integration_time.maximum, 900.0);
         },
         {hw_binning_line}},
        {"effective time unlimited",
         [](element&) {},
         [](Baumer2DeviceState const& s) { EXPECT_EQ(s.exposure.value.effective_integration_time.value, smallest); },
         {hw_binning_line}},
        {"trigger out line alone",
         [](element& e) { e.device("TriggerOutLine", "Line1"); },
         [](Baumer2DeviceState const& s) {
             // A line is of no use without a source, so TriggerOutLine alone leaves both members
             // unset.
             EXPECT_FALSE(s.trigger_out_source);
             EXPECT_FALSE(s.trigger_out_line);
         },
         {hw_binning_line}},
        {"trigger out source and line",
         [](element& e) { e.device("TriggerOutLine", "Line1").device("TriggerOutSource", "ExposureActive"); },
         [](Baumer2DeviceState const& s) {
             // With both properties present both members are set, whichever of the two comes first
             // in the element; here it is the line.
             EXPECT_EQ(s.trigger_out_source, "ExposureActive");
             EXPECT_EQ(s.trigger_out_line, "Line1");
         },
         {hw_binning_line}},
        {"software binning 2 / 1",
         [](element& e) { e.device("xBinningSW", "2"); },
         [](Baumer2DeviceState const& s) {
             // Only the x value is given and y falls back to 1. One value above 1 is enough to
             // switch software binning on, while 1 / 1 in the next case leaves it unset and logs
             // nothing about it.
             EXPECT_EQ(s.software_binning, (Baumer2DeviceState::binning_t{2, 1}));
         },
         {"cam sw binning: 2 / 1", hw_binning_line}},
        {"software binning 1 / 1",
         [](element& e) { e.device("xBinningSW", "1").device("yBinningSW", "1"); },
         [](Baumer2DeviceState const& s) { EXPECT_FALSE(s.software_binning); },
         {hw_binning_line}},
        {"hardware binning averaged",
         [](element& e) { e.device("xBinningHW", "2").device("yBinningHW", "3").device("BinningHWAvg", "true"); },
         [](Baumer2DeviceState const& s) {
             // The two factors differ, so x and y cannot be swapped unnoticed. BinningHWAvg does
             // not change them but adds a log line of its own ahead of the binning line.
             EXPECT_EQ(s.hardware_binning, (Baumer2DeviceState::binning_t{2, 3}));
         },
         {"sensor mode remove. Using new default value", "cam hw binning: 2 / 3"}},
        {"legacy time stamps",
         [](element& e) { e.device("TimeStampLegacyReadoutStart", "true"); },
         [](Baumer2DeviceState const& s) { EXPECT_EQ(s.timestamp_mode, 1); },
         {"activating legacy timestamp mode for device cam", hw_binning_line}},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        element e;
        c.change(e);
        // Capturing starts just before the state is built, so the texts are those of this
        // construction alone.
        scoped_capture capture;
        auto const built = e.build();
        c.check(built);
        // The lists must match entirely, so an additional line or a different order fails the case
        // as surely as a missing line.
        EXPECT_EQ(capture.texts(), c.logged);
    }
}

TEST_F(BaumerDeviceState, EveryRelayedMemberIsPendingAfterConstruction) {
    // The element is left as it starts, so this covers members filled from defaults, such as fps,
    // as well as those the XML sets, such as gain.
    auto const s = element().build();
    EXPECT_TRUE(s.flip_x.pending);
    EXPECT_TRUE(s.flip_y.pending);
    EXPECT_TRUE(s.stopped_vars.pending);
    EXPECT_TRUE(s.fps.pending);
    EXPECT_TRUE(s.exposure.pending);
    EXPECT_TRUE(s.gain.pending);
    EXPECT_TRUE(s.running.pending);
    EXPECT_TRUE(s.internal_clock_adjust.pending);
    // Nothing in the element sets this member: it is pending with the neutral value 0, not because
    // of a requested change.
    EXPECT_EQ(s.internal_clock_adjust.value, 0);
}

}  // namespace
}  // namespace vexlar::mods::baumer
