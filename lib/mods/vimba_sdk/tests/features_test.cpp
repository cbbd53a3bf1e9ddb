/*
 * Checks how camera and stream features are found, read, written and run, and which attempts are
 * refused. The tests act through the SDK's feature calls and often compare the outcome with the
 * world's own view, feature_value and the journal. A camera with a special setup is added to the
 * world first and then opened by its id, since the setup decides which features it has and what
 * they accept.
 */
#include "sim_fixture.hpp"

using vexlar::mods::simsensor::setting;

// A closed camera and a missing feature must be distinguishable, so the code for the missing one
// is compared with both success and VmbErrorDeviceNotOpen.
TEST_F(SimWorld, FeaturesNeedAnOpenCameraAndAnAbsentFeatureIsNotFound) {
    VmbCPP::CameraPtr camera;
    system().GetCameraByID("C1", camera);
    VmbCPP::FeaturePtr found;
    EXPECT_EQ(camera->GetFeatureByName("ExposureTime", found), VmbCPP::VmbErrorDeviceNotOpen);
    camera->Open(VmbCPP::VmbAccessModeFull);
    auto const code = camera->GetFeatureByName("NoSuchFeature", found);
    EXPECT_NE(code, VmbCPP::VmbErrorSuccess);
    EXPECT_NE(code, VmbCPP::VmbErrorDeviceNotOpen);
    EXPECT_EQ(camera->GetFeatureByName("ExposureTime", found), VmbCPP::VmbErrorSuccess);
    camera->Close();
    double value = 0;
    // The feature object outlives the close, but its calls depend on the camera still being open.
    EXPECT_EQ(found->GetValue(value), VmbCPP::VmbErrorDeviceNotOpen);
}

TEST_F(SimWorld, RefusedWritesChangeNothingAndAreNotJournalled) {
    auto const camera = open("C1");
    // One refused write: the feature, the call, and the value it must still have afterwards, in
    // the text form of feature_value.
    struct refusal {
        char const* name;
        std::function<VmbCPP::VmbErrorType(VmbCPP::Feature&)> write;
        char const* kept;
    };
    // An exposure too short and one too long, a bool for a real number, an unknown entry, a write
    // to the temperature reading, and a binning out of range.
    refusal const cases[] = {
        {"ExposureTime", [](VmbCPP::Feature& f) { return f.SetValue(10.0); }, "10000"},
        {"ExposureTime", [](VmbCPP::Feature& f) { return f.SetValue(2e6); }, "10000"},
        {"Gain", [](VmbCPP::Feature& f) { return f.SetValue(true); }, "0"},
        {"TriggerMode", [](VmbCPP::Feature& f) { return f.SetValue("Sometimes"); }, "Off"},
        {"DeviceTemperature", [](VmbCPP::Feature& f) { return f.SetValue(30.0); }, "40"},
        {"BinningHorizontal", [](VmbCPP::Feature& f) { return f.SetValue(9LL); }, "1"},
    };
    for (auto const& c : cases) {
        // The name is added to the message because all cases share these two lines.
        EXPECT_NE(c.write(*feature(camera, c.name)), VmbCPP::VmbErrorSuccess) << c.name;
        EXPECT_EQ(world().feature_value("C1", c.name), c.kept) << c.name;
    }
    // Opening is the sole entry, so none of the six refused writes left a trace.
    EXPECT_EQ(world().journal("C1"), std::vector<std::string>{"Open(1)"});
}

// Each kind has its own text: 25.5 for a real, true for a bool, 2 for an integer, the entry's name
// for an enumeration, and empty parentheses for a command.
TEST_F(SimWorld, WritesAndCommandsAreJournalledInTheirOwnForm) {
    auto const camera = open("C1");
    EXPECT_EQ(feature(camera, "ExposureTime")->SetValue(25.5), VmbCPP::VmbErrorSuccess);
    EXPECT_EQ(feature(camera, "ReverseX")->SetValue(true), VmbCPP::VmbErrorSuccess);
    EXPECT_EQ(feature(camera, "BinningVertical")->SetValue(2LL), VmbCPP::VmbErrorSuccess);
    set(camera, "PixelFormat", "Mono12p");
    EXPECT_EQ(feature(camera, "TimestampReset")->RunCommand(), VmbCPP::VmbErrorSuccess);
    EXPECT_EQ(world().journal("C1"),
              (std::vector<std::string>{"Open(1)", "ExposureTime=25.5", "ReverseX=true", "BinningVertical=2",
                                        "PixelFormat=Mono12p", "TimestampReset()"}));
    EXPECT_EQ(world().feature_value("C1", "ExposureTime"), "25.5");
    // A command holds no value, so it gives the same empty answer as a name the camera does not
    // have.
    EXPECT_EQ(world().feature_value("C1", "TimestampReset"), std::nullopt);
    EXPECT_EQ(world().feature_value("C1", "NoSuchFeature"), std::nullopt);
}

TEST_F(SimWorld, SelectedFeaturesAreKeptPerSelectorEntry) {
    auto const camera = open("C1");
    set(camera, "TriggerSelector", "AcquisitionStart");
    set(camera, "TriggerMode", "On");
    set(camera, "TriggerSelector", "FrameStart");
    // TriggerMode was set to On while AcquisitionStart was selected. With FrameStart selected
    // again, the value kept for that entry shows, and it is still Off.
    EXPECT_EQ(world().feature_value("C1", "TriggerMode"), "Off");
    std::vector<std::string> entries;
    ASSERT_EQ(feature(camera, "TriggerSelector")->GetValues(entries), VmbCPP::VmbErrorSuccess);
    // Comparing vectors fixes the order of the entries as well as their names.
    EXPECT_EQ(entries, (std::vector<std::string>{"FrameStart", "AcquisitionStart"}));
    ASSERT_EQ(feature(camera, "LineSelector")->GetValues(entries), VmbCPP::VmbErrorSuccess);
    EXPECT_EQ(entries, (std::vector<std::string>{"Line0", "Line1"}));
}

// A text is read in two calls: a null buffer asks for the length, then a buffer of that length is
// filled. The length counts no terminator, so "abcde" gives 5.
TEST_F(SimWorld, TextsAreReadLengthFirst) {
    for (std::string const user_id : {"abcde", ""}) {
        // Builds the id from the text so that the two cameras differ: "Uabcde" and "U".
        auto setup = camera("U" + user_id);
        setup.user_id = user_id;
        world().add_camera(setup);
        auto const text = feature(open(setup.id), "DeviceUserID");
        // Starts at 99 so that the empty text must really set the length to 0.
        unsigned int length = 99;
        ASSERT_EQ(text->GetValue(nullptr, length), VmbCPP::VmbErrorSuccess);
        EXPECT_EQ(length, user_id.size());
        std::string buffer(length, '\0');
        // data() is not null even for an empty string, so this is not taken for another length
        // query.
        ASSERT_EQ(text->GetValue(buffer.data(), length), VmbCPP::VmbErrorSuccess);
        EXPECT_EQ(buffer, user_id);
    }
    VmbCPP::FeaturePtr none;
    // C1 has no user id configured and so lacks the feature altogether, whereas an empty user id
    // gives a feature with an empty text.
    EXPECT_NE(open("C1")->GetFeatureByName("DeviceUserID", none), VmbCPP::VmbErrorSuccess);
}

TEST_F(SimWorld, TypesFaultsAndTheConfiguredTable) {
    auto setup = camera("C2");
    setup.absent_features = {"Gain"};
    setup.read_only_features = {"ExposureTime"};
    // Replaces the default entry with the value 5 in the range 2 to 10, so the 11.0 written below
    // is refused.
    setup.features["AcquisitionFrameRate"] = setting::real_in(5, 2, 10);
    world().add_camera(setup);
    auto const camera = open("C2");
    VmbCPP::FeaturePtr gain;
    EXPECT_NE(camera->GetFeatureByName("Gain", gain), VmbCPP::VmbErrorSuccess);
    bool writable = true;
    feature(camera, "ExposureTime")->IsWritable(writable);
    EXPECT_FALSE(writable);
    EXPECT_NE(feature(camera, "AcquisitionFrameRate")->SetValue(11.0), VmbCPP::VmbErrorSuccess);
    VmbCPP::VmbFeatureDataType type{};
    feature(camera, "AcquisitionFrameRate")->GetDataType(type);
    EXPECT_EQ(type, VmbCPP::VmbFeatureDataFloat);
    feature(camera, "ReverseY")->GetDataType(type);
    EXPECT_EQ(type, VmbCPP::VmbFeatureDataBool);

    // With false the fault strikes once: the first write fails and the same write then succeeds.
    world().fail_feature("C2", "ReverseY", false);
    auto const reverse = feature(camera, "ReverseY");
    EXPECT_NE(reverse->SetValue(true), VmbCPP::VmbErrorSuccess);
    EXPECT_EQ(reverse->SetValue(true), VmbCPP::VmbErrorSuccess);
    // With true the fault stays, so three reads in a row fail.
    world().fail_feature("C2", "DeviceTemperature", true);
    double temperature = 0;
    for (int i = 0; i < 3; ++i)
        EXPECT_NE(feature(camera, "DeviceTemperature")->GetValue(temperature), VmbCPP::VmbErrorSuccess);
}

TEST_F(SimWorld, StreamsOfferThePacketSizeAdjustmentWhenConfigured) {
    auto setup = camera("C2");
    setup.streams = {sim::stream{false}, sim::stream{true}};
    world().add_camera(setup);
    auto const camera = open("C2");
    VmbCPP::StreamPtrVector streams;
    ASSERT_EQ(camera->GetStreams(streams), VmbCPP::VmbErrorSuccess);
    ASSERT_EQ(streams.size(), 2u);
    VmbCPP::FeaturePtr adjust;
    EXPECT_NE(streams[0]->GetFeatureByName("GVSPAdjustPacketSize", adjust), VmbCPP::VmbErrorSuccess);
    // ASSERT, because adjust is dereferenced on the next line.
    ASSERT_EQ(streams[1]->GetFeatureByName("GVSPAdjustPacketSize", adjust), VmbCPP::VmbErrorSuccess);
    EXPECT_EQ(adjust->RunCommand(), VmbCPP::VmbErrorSuccess);
    // A command run on a stream goes into its camera's journal, with nothing to say which stream
    // it was.
    EXPECT_EQ(world().journal("C2").back(), "GVSPAdjustPacketSize()");
}
