// The frame preprocessor with its virtual frames and deletions: reading the directive, the order of the kinds,
// failures, profiling and concurrency on the global thread pool.
#include "vexlar/computation/preprocessor.hpp"

#include "hspex_test/arrays.hpp"
#include "hspex_test/capturing_sink.hpp"
#include "hspex_test/fresh_process.hpp"
#include "vexlar/common/exceptions.hpp"
#include "vexlar/common/settings_file.hpp"
#include "vexlar/common/translate.hpp"
#include "vexlar/computation/preproc_delete_frame.hpp"
#include "vexlar/data/ProfileData.h"

#include <pugixml.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>

namespace vexlar::computation::preprocessing {
namespace {

using namespace hspex_test;

// Wraps the operations in a root element, so a test writes just the children. The parsed document
// is local and is destroyed on return, so the Preprocessor has to take all it needs from the nodes
// while it is constructed.
Preprocessor preprocessor(std::string const& children) {
    pugi::xml_document document;
    std::string const xml = "<preprocessor>" + children + "</preprocessor>";
    EXPECT_TRUE(document.load_string(xml.c_str())) << xml;
    return Preprocessor(document.document_element());
}

// Lists the keys in the map's own iteration order. The tests compare the result with sorted lists,
// so they also rely on the map iterating by key.
std::vector<std::string> keys_of(data::shot_data_map const& shot) {
    std::vector<std::string> keys;
    for (auto const& [key, items] : shot) keys.push_back(key);
    return keys;
}

// Expects exactly one item under the id and casts it to the element type asked for. A frame of
// another type comes back as null, so a wrong datatype shows up as a null pointer rather than as
// misread values.
template <class T>
std::shared_ptr<GenericData<T>> frame_in(data::shot_data_map const& shot, std::string const& id) {
    auto const& items = shot.at(id);
    EXPECT_EQ(items.size(), 1u) << id;
    return std::dynamic_pointer_cast<GenericData<T>>(items.front());
}

// The object is released through static_release instead of a plain delete, so the deleter has to
// be passed along when the shared pointer is made.
std::shared_ptr<data::ProfileData> profile() {
    return std::shared_ptr<data::ProfileData>(new data::ProfileData(1), &data::ForeignDelete::static_release);
}

TEST(Preprocessor, an_empty_directive_only_records_its_profiling_steps) {
    auto const empty = preprocessor("");
    EXPECT_EQ(empty.toString(), "Preprocessing Steps:\n");
    auto const steps = profile();
    auto const frame = array_of<uint8_t>({1});
    data::shot_data_map shot{{"profiling", {steps}}, {"cam", {frame}}};
    // Taken before apply as a lower bound: the enter step may not be earlier than this, nor the
    // leave step earlier than the enter step.
    auto const before = std::chrono::system_clock::now();
    empty.apply(shot);
    auto const recorded = steps->get_steps();
    ASSERT_EQ(recorded.size(), 2u);
    EXPECT_EQ(recorded[0].first, "enter_Preprocessing");
    EXPECT_EQ(recorded[1].first, "leave_Preprocessing");
    EXPECT_LE(before, recorded[0].second);
    EXPECT_LE(recorded[0].second, recorded[1].second);
    // The map holds shared pointers, so this compares identity: the same objects must still be
    // there, not merely equal ones.
    EXPECT_EQ(shot, (data::shot_data_map{{"profiling", {steps}}, {"cam", {frame}}}));

    // An entry called "profiling" that holds an ordinary frame must be left alone: apply neither
    // throws nor replaces it.
    data::shot_data_map foreign{{"profiling", {frame}}};
    empty.apply(foreign);
    EXPECT_EQ(foreign, (data::shot_data_map{{"profiling", {frame}}}));
}

TEST(Preprocessor, a_virtual_frame_adds_a_zeroed_frame_of_its_size_and_type) {
    auto const made = preprocessor(R"(<virtual_frame datatype="uint16" id="vf" width="640" height="480"/>)");
    EXPECT_EQ(made.toString(),
              "Preprocessing Steps:\nvirtual_frame(id: 'vf'; Size: (640, 480), bits: 16; initialize to zero: true)\n");
    // The shot starts empty, since a virtual frame needs no delivered frame to take its size or
    // type from.
    data::shot_data_map shot;
    made.apply(shot);
    auto const frame = frame_in<uint16_t>(shot, "vf");
    ASSERT_NE(frame, nullptr);
    // Height becomes the rows and width the columns, so 640 by 480 in the directive reads as 480,
    // 640 here, with a single channel.
    EXPECT_EQ((std::vector<uint64_t>{frame->getRows(), frame->getColumns(), frame->getChannels()}),
              (std::vector<uint64_t>{480, 640, 1}));
    auto const values = values_of<uint16_t>(*frame);
    EXPECT_TRUE(std::ranges::all_of(values, [](uint16_t value) { return value == 0; }));
    EXPECT_TRUE(frame->get_forceNoFragment());
}

// The words no, off, 0 and false switch zeroing off. A word that is not a boolean, such as
// "maybe", raises no error and leaves the default of true. The flag is observed through toString,
// so no frame is made here.
TEST(Preprocessor, initialize_takes_the_boolean_words_and_keeps_its_default_otherwise) {
    for (auto const& [word, zeroed] : std::vector<std::pair<std::string, char const*>>{{"no", "false"},
                                                                                       {"off", "false"},
                                                                                       {"0", "false"},
                                                                                       {"false", "false"},
                                                                                       {"maybe", "true"},
                                                                                       {"on", "true"}}) {
        auto const made = preprocessor(R"(<virtual_frame datatype="float32" id="f" width="2" height="3" initialize=")" +
                                       word + R"("/>)");
        EXPECT_EQ(made.toString(), std::string("Preprocessing Steps:\nvirtual_frame(id: 'f'; Size: (2, 3), bits: 32; "
                                               "initialize to zero: ") +
                                       zeroed + ")\n")
            << word;
    }
}

TEST(Preprocessor, applies_virtual_frames_then_copies_then_deletions_whatever_the_document_order) {
    // Written in the reverse of the order needed: the copy needs vf to exist already, and it needs
    // a not to be deleted yet. Run as written, the copy would find neither its source nor its
    // target.
    auto const made = preprocessor(R"(<delete_frame id="a"/><copy_frame from_id="a" to_id="vf"/>
                                      <virtual_frame datatype="uint8" id="vf" width="2" height="2"/>)");
    EXPECT_EQ(made.toString(),
              "Preprocessing Steps:\n"
              "virtual_frame(id: 'vf'; Size: (2, 2), bits: 8; initialize to zero: true)\n"
              "copy_frame(From 'a'[0]; To 'vf'; At (0, 0)){ Processing options: }\n"
              "delete_frame(id: 'a')\n");
    data::shot_data_map shot{{"a", {array_of<uint8_t>({1, 2, 3, 4}, 2)}}};
    made.apply(shot);
    EXPECT_EQ(keys_of(shot), (std::vector<std::string>{"vf"}));
    auto const frame = frame_in<uint8_t>(shot, "vf");
    ASSERT_NE(frame, nullptr);
    // The values of a show that the copy ran after vf was created and before a was removed; a
    // frame that was only zeroed would hold four zeros.
    EXPECT_EQ(values_of<uint8_t>(*frame), (std::vector<uint8_t>{1, 2, 3, 4}));
}

TEST(Preprocessor, skips_unknown_operations_with_a_warning) {
    scoped_capture capture;
    // Names are matched by case, so the capital V makes the first element unknown. The second has
    // a known name, but int8 is not an accepted datatype and counts as unknown too. The XML
    // comment must add no third warning.
    auto const made = preprocessor(R"(<Virtual_frame datatype="uint8" id="x" width="1" height="1"/>
                                      <virtual_frame datatype="int8" id="y" width="1" height="1"/>
                                      <!-- a comment is no operation -->
                                      <delete_frame id="z"/>)");
    // Skipping an element does not end the reading: the valid deletion after the unknown ones is
    // still taken.
    EXPECT_EQ(made.toString(), "Preprocessing Steps:\ndelete_frame(id: 'z')\n");
    EXPECT_EQ(std::ranges::count(capture.texts(), "Unknown operation specified in init file preprocessing directive!"),
              2);
}

// Each directive is refused while it is read, before any apply. Both sides of 4294967296 are 2^32,
// so their product is 2^64, which wraps to 0 in 64 bits; the size check has to catch this as well
// as a zero, missing or non-numeric side.
TEST(Preprocessor, refuses_elements_without_their_required_attribute_or_a_usable_frame_size) {
    for (char const* refused : {R"(<virtual_frame id="x"/>)", R"(<delete_frame/>)",
                                R"(<virtual_frame datatype="float32" id="x" width="4294967296" height="4294967296"/>)",
                                R"(<virtual_frame datatype="uint8" id="x" width="0" height="2"/>)",
                                R"(<virtual_frame datatype="uint8" id="x" width="2"/>)",
                                R"(<virtual_frame datatype="uint16" id="x" width="two" height="2"/>)",
                                R"(<copy_frame/><virtual_frame datatype="uint8" id="x" height="2"/>)"})
        EXPECT_THROW(preprocessor(refused), common::exception_xml_error) << refused;
    try {
        // This element lacks an id as well as a usable size; the message expected below is the one
        // about the size.
        preprocessor(R"(<virtual_frame datatype="uint8" width="0" height="0"/>)");
    } catch (common::exception_xml_error const& error) {
        EXPECT_EQ(get_msgid(error.message),
                  "Calibration preprocessor directive is invalid! Virtual frame size is invalid!");
    }
}

TEST(Preprocessor, a_deletion_of_an_absent_frame_warns_and_a_virtual_frame_keeps_a_delivered_one) {
    scoped_capture capture;
    auto const delivered = array_of<uint8_t>({9});
    data::shot_data_map shot{{"a", {delivered}}};
    // The deletion of zz finds nothing and must only log, not throw. The virtual frame has the id
    // of a delivered frame, which wins: the pointer comparison below would fail if a 3 by 3 frame
    // had replaced it.
    preprocessor(R"(<delete_frame id="zz"/><virtual_frame datatype="uint8" id="a" width="3" height="3"/>)").apply(shot);
    EXPECT_EQ(shot, (data::shot_data_map{{"a", {delivered}}}));
    EXPECT_EQ(std::ranges::count(capture.texts(), "[PreProc] DeleteFrame: Could not delete frame zz! Does not exist."),
              1);
}

// Runs in a process of its own, because the forced property must be in place before the first
// deletion and would otherwise stay set for the other tests.
void delete_with_overwrite_raw_frame_deletion() {
    common::settings_file::instance("").force_property("overwrite_raw_frame_deletion", "true");
    data::shot_data_map shot{
        {"a", {array_of<uint8_t>({1})}}, {"b", {array_of<uint8_t>({2})}}, {"c", {array_of<uint8_t>({3})}}};
    preprocessor(R"(<delete_frame id="a"/><delete_frame id="b" allow_overwrite="true"/>
                    <delete_frame id="c" allow_overwrite="false"/>)")
        .apply(shot);
    // With the setting on, a deletion leaves its frame in the map unless it says
    // allow_overwrite="false". So a, which relies on the default, and b, which says true, stay,
    // and just c goes.
    EXPECT_EQ(keys_of(shot), (std::vector<std::string>{"a", "b"}));
}

TEST(Preprocessor, overwrite_raw_frame_deletion_keeps_the_frames_of_deletions_that_allow_it) {
    // The setting is read once per process, at the first deletion.
    HSPEX_IN_FRESH_PROCESS(delete_with_overwrite_raw_frame_deletion());
}

TEST(Preprocessor, a_failing_copy_is_raised_once_every_copy_has_returned_and_skips_the_deletions) {
    std::string copies;
    for (int i = 0; i < 6; ++i) copies += R"(<copy_frame from_id="a" to_id="t)" + std::to_string(i) + R"("/>)";
    auto const made =
        preprocessor(R"(<copy_frame from_id="missing" to_id="t0"/>)" + copies + R"(<delete_frame id="a"/>)");
    // Builds a new shot for each apply, with or without the frame the first copy reads. That frame
    // holds 4 and a holds 5, so the value left in a target tells which copy wrote it last.
    auto const shot_with = [](bool source) {
        data::shot_data_map shot{{"a", {array_of<uint8_t>({5})}}};
        if (source) shot.emplace("missing", std::vector<std::shared_ptr<data::IData>>{array_of<uint8_t>({4})});
        for (int i = 0; i < 6; ++i)
            shot.emplace("t" + std::to_string(i), std::vector<std::shared_ptr<data::IData>>{array_of<uint8_t>({0})});
        return shot;
    };
    // Repeated because the copies run on a thread pool and their timing can differ between rounds.
    // It also shows that one Preprocessor can be applied again after a failure.
    for (int round = 0; round < 3; ++round) {
        data::shot_data_map shot = shot_with(false);
        try {
            made.apply(shot);
            ADD_FAILURE() << "applied";
        } catch (common::exception_invalid_value const& error) {
            EXPECT_EQ(get_msgid(error.message),
                      "Calibration preprocessor directive is invalid! Cannot find specified source data for frame "
                      "copy!");
        }
        // The independent copies must have finished by the time the exception arrives, or a target
        // could still hold 0. The loop starts at 1 because t0 is also the target of the failing
        // copy, so its value is not checked.
        for (int i = 1; i < 6; ++i)
            EXPECT_EQ(values_of<uint8_t>(*frame_in<uint8_t>(shot, "t" + std::to_string(i))), std::vector<uint8_t>{5});
        // Deletions come after the copies, so a failed copy leaves the source frame in the shot.
        EXPECT_TRUE(shot.contains("a"));
    }
    data::shot_data_map shot = shot_with(true);
    made.apply(shot);
    EXPECT_FALSE(shot.contains("a"));
    // Both copies into t0 succeed this time: 4 is written first, then 5 by the later copy in the
    // document, which wins.
    EXPECT_EQ(values_of<uint8_t>(*frame_in<uint8_t>(shot, "t0")), std::vector<uint8_t>{5});
}

TEST(Preprocessor, dependent_copies_run_in_document_order) {
    // b is written by the first copy and read by the second; c and d are written twice, the later copy winning
    // where the rectangles overlap.
    auto const made = preprocessor(R"(<copy_frame from_id="a" to_id="b"/><copy_frame from_id="b" to_id="c"/>
                                      <copy_frame from_id="x" to_id="d"/>
                                      <copy_frame from_id="y" to_id="d" to_x_pos="1"/>
                                      <copy_frame from_id="y" to_id="e"/>)");
    for (int round = 0; round < 50; ++round) {
        data::shot_data_map shot{{"a", {array_of<uint8_t>({1, 2})}}, {"b", {array_of<uint8_t>({0, 0})}},
                                 {"c", {array_of<uint8_t>({0, 0})}}, {"x", {array_of<uint8_t>({3, 3})}},
                                 {"y", {array_of<uint8_t>({4, 4})}}, {"d", {array_of<uint8_t>({0, 0, 0})}},
                                 {"e", {array_of<uint8_t>({0, 0})}}};
        made.apply(shot);
        // Had the second copy run before the first, c would have received the initial zeros of b.
        EXPECT_EQ(values_of<uint8_t>(*frame_in<uint8_t>(shot, "c")), (std::vector<uint8_t>{1, 2}));
        // The copy from x turns 0, 0, 0 into 3, 3, 0, then the copy from y starting at column 1
        // gives 3, 4, 4. The opposite order would leave 3, 3, 4.
        EXPECT_EQ(values_of<uint8_t>(*frame_in<uint8_t>(shot, "d")), (std::vector<uint8_t>{3, 4, 4}));
        EXPECT_EQ(values_of<uint8_t>(*frame_in<uint8_t>(shot, "e")), (std::vector<uint8_t>{4, 4}));
    }
}

TEST(Preprocessor, concurrent_virtual_frames_and_deletions_keep_the_map_whole) {
    std::string directive;
    std::vector<std::string> expected;
    for (int i = 0; i < 8; ++i) {
        directive += R"(<virtual_frame datatype="uint8" id="v)" + std::to_string(i) + R"(" width="4" height="4"/>)";
        // With allow_overwrite="false" the frame is removed whatever the overwrite setting says,
        // so the expected keys do not depend on it.
        directive += R"(<delete_frame id="d)" + std::to_string(i) + R"(" allow_overwrite="false"/>)";
        expected.push_back("k" + std::to_string(i));
        expected.push_back("v" + std::to_string(i));
    }
    // The keys were appended alternately as k0, v0, k1, v1, while the map lists every k before the
    // first v.
    std::ranges::sort(expected);
    auto const made = preprocessor(directive);
    // Several callers at once, as acquisitions sharing one calibration do.
    std::vector<std::thread> callers;
    for (int caller = 0; caller < 2; ++caller)
        callers.emplace_back([&] {
            for (int round = 0; round < 100; ++round) {
                // Each caller fills a shot of its own, so the callers share just the Preprocessor
                // and the pool. Within one apply, eight insertions and eight removals act on the
                // same map, and the k entries must come through untouched.
                data::shot_data_map shot;
                for (int i = 0; i < 8; ++i)
                    for (char const* prefix : {"d", "k"})
                        shot.emplace(prefix + std::to_string(i),
                                     std::vector<std::shared_ptr<data::IData>>{array_of<uint8_t>({1})});
                made.apply(shot);
                EXPECT_EQ(keys_of(shot), expected);
            }
        });
    // The threads hold references to made and expected, so they must be joined before these go out
    // of scope.
    for (auto& caller : callers) caller.join();
}

TEST(DeleteFrame, describes_itself_and_reads_allow_overwrite_as_a_boolean_word) {
    pugi::xml_document document;
    ASSERT_TRUE(document.load_string(R"(<delete_frame id="cam0" allow_overwrite="maybe"/>)"));
    DeleteFrame const deletion(document.document_element());
    // The unrecognised word "maybe" does not make the constructor throw, and the description names
    // the id alone, without the overwrite flag.
    EXPECT_EQ(deletion.toString(), "delete_frame(id: 'cam0')");
    EXPECT_EQ(deletion.getName(), "delete_frame");
}

}  // namespace
}  // namespace vexlar::computation::preprocessing
