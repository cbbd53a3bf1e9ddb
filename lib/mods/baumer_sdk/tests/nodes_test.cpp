/*
 * Exercises camera nodes the way a host reaches them, through GetRemoteNode, and compares the
 * outcome with the simulator's own view: the journal, node_value and ticks. It covers accepted and
 * refused writes, default ranges, temperature kinds, timestamp latches and reset, and injected
 * failures. Tests that need exact times call drive_clock before advance_clock; the others run on
 * the free-running clock. Parameterised suites run one body over variants of a node or failure.
 */
#include "sim_fixture.hpp"

using BGAPI2::Exceptions::IException;
using std::chrono::seconds;

TEST_F(SimWorld, TheJournalKeepsAcceptedWritesAndCommandsInOrder) {
    one_camera();
    auto* const device = open_device("S1");
    // The writes go through five different setters to cover the journal's text forms: 2500.0
    // becomes "2500", 0.1 stays "0.1" and a boolean becomes "true".
    device->GetRemoteNode("TriggerMode")->SetValue("On");
    device->GetRemoteNode("TriggerSource")->SetString("Software");
    device->GetRemoteNode("Height")->SetInt(12);
    device->GetRemoteNode("ExposureTime")->SetDouble(2500.0);
    device->GetRemoteNode("Gain")->SetDouble(0.1);
    device->GetRemoteNode("ReverseX")->SetBool(true);
    EXPECT_THROW(device->GetRemoteNode("ExposureTime")->SetDouble(10.0), IException);  // below 20 us
    // BayerRG8 is not an entry of this camera's PixelFormat. Mono16 is one, so its refusal further
    // down can only come from the running acquisition.
    EXPECT_THROW(device->GetRemoteNode("PixelFormat")->SetValue("BayerRG8"), IException);
    device->GetRemoteNode("AcquisitionStart")->Execute();
    EXPECT_THROW(device->GetRemoteNode("PixelFormat")->SetValue("Mono16"), IException);  // not while running
    EXPECT_FALSE(device->GetRemoteNode("PixelFormat")->IsWriteable());
    // The three refused writes leave no trace, and a command is told from a write by its "()".
    EXPECT_EQ(world().journal("S1"),
              (std::vector<std::string>{"TriggerMode=On", "TriggerSource=Software", "Height=12", "ExposureTime=2500",
                                        "Gain=0.1", "ReverseX=true", "AcquisitionStart()"}));
    EXPECT_EQ(world().node_value("S1", "ExposureTime"), "2500");
    EXPECT_EQ(world().node_value("S1", "ReverseX"), "true");
    EXPECT_EQ(world().node_value("S1", "PixelFormat"), "Mono8");
    // A command exists but holds no value, so it gives the same nullopt as a name that is not
    // there.
    EXPECT_EQ(world().node_value("S1", "AcquisitionStart"), std::nullopt);
    EXPECT_EQ(world().node_value("S1", "NoSuchNode"), std::nullopt);
}

TEST_F(SimWorld, ADefaultCameraHasTheRangesAndFormatsTheDriverExpects) {
    one_camera();
    auto* const device = open_device("S1");
    auto* const exposure = device->GetRemoteNode("ExposureTime");
    EXPECT_EQ(exposure->GetDoubleMin(), 20.0);
    EXPECT_EQ(exposure->GetDoubleMax(), 1'000'000.0);
    EXPECT_EQ(exposure->GetUnit(), "us");
    EXPECT_EQ(device->GetRemoteNode("Gain")->GetDoubleMin(), 0.0);
    EXPECT_EQ(device->GetRemoteNode("Gain")->GetDoubleMax(), 24.0);
    EXPECT_EQ(device->GetRemoteNode("AcquisitionFrameRate")->GetDoubleMin(), 1.0);
    EXPECT_EQ(device->GetRemoteNode("AcquisitionFrameRate")->GetDoubleMax(), 120.0);
    // A vector keeps the order of iteration, so the comparison below checks the order of the
    // entries as well as their names.
    std::vector<std::string> formats;
    for (auto const& [name, entry] : *device->GetRemoteNode("PixelFormat")->GetEnumNodeList()) {
        formats.push_back(name);
        EXPECT_EQ(entry->GetValue(), name);
    }
    EXPECT_EQ(formats, (std::vector<std::string>{"Mono8", "Mono10", "Mono12", "Mono14", "Mono16", "Mono12Packed",
                                                 "Mono12p", "Mono10Packed", "Mono10p"}));
    EXPECT_EQ(device->GetRemoteNode("PixelFormat")->GetValue(), "Mono8");
    for (auto const* name : {"TimestampLatch", "GevTimestampControlLatch", "GevTimestampControlReset"})
        EXPECT_EQ(device->GetRemoteNode(name)->GetInterface(), "ICommand") << name;
    auto* const streams = device->GetDataStreams();
    streams->Refresh();
    EXPECT_EQ(streams->size(), 1u);
}

// The expected value is a double for both kinds, so one comparison serves the real and the integer
// node.
struct temperature_case {
    bool integer;
    char const* interface;
    double value;
};

// GoogleTest finds this overload by argument-dependent lookup, so it must stay in the namespace of
// the type; without it a failing case would be shown as raw bytes.
void PrintTo(temperature_case const& c, std::ostream* out) { *out << c.interface; }

class Temperature : public SimWorld, public testing::WithParamInterface<temperature_case> {};

TEST_P(Temperature, IsARealOrAnIntegerNodeWithSensorAndInHouseSources) {
    auto setup = camera("S1");
    setup.integer_temperature = GetParam().integer;
    setup.temperature = 41.75;
    one_camera("U3V", setup);
    auto* const device = open_device("S1");
    auto* const selector = device->GetRemoteNode("DeviceTemperatureSelector");
    EXPECT_TRUE(selector->GetEnumNodeList()->GetNodePresent("Sensor"));
    EXPECT_TRUE(selector->GetEnumNodeList()->GetNodePresent("InHouse"));
    selector->SetValue("Sensor");
    auto* const temperature = device->GetRemoteNode("DeviceTemperature");
    EXPECT_EQ(temperature->GetInterface(), GetParam().interface);
    // The getter has to match the kind of the node, because reaching a node as another kind
    // raises.
    double const value = GetParam().integer ? static_cast<double>(temperature->GetInt()) : temperature->GetDouble();
    EXPECT_EQ(value, GetParam().value);
}

// The integer node cuts the fraction off: 41.75 reads as 41, where rounding would give 42.
INSTANTIATE_TEST_SUITE_P(Kinds, Temperature,
                         testing::Values(temperature_case{false, "IFloat", 41.75},
                                         temperature_case{true, "IInteger", 41.0}));

// Pairs a latch command with the node that receives the counter.
struct latch_case {
    char const* command;
    char const* value;
};

void PrintTo(latch_case const& c, std::ostream* out) { *out << c.command; }

class TimestampLatch : public SimWorld, public testing::WithParamInterface<latch_case> {};

TEST_P(TimestampLatch, CopiesTheCounterIntoItsValueNode) {
    auto setup = camera("S1");
    setup.tick_frequency = 125'000'000;
    one_camera("GEV", setup);
    world().drive_clock();
    world().advance_clock(seconds(2));
    auto* const device = open_device("S1");
    device->GetRemoteNode(GetParam().command)->Execute();
    auto const latched = static_cast<std::uint64_t>(device->GetRemoteNode(GetParam().value)->GetInt());
    // Equality can be asked for because a driven clock stands still between advances, so the latch
    // and this reading see the same instant.
    EXPECT_EQ(latched, world().ticks("S1"));
    // Two seconds at 125,000,000 ticks per second give 250,000,000; the lower bound leaves room
    // for anything counted before the advance.
    EXPECT_GE(latched, 250'000'000u);
}

INSTANTIATE_TEST_SUITE_P(Methods, TimestampLatch,
                         testing::Values(latch_case{"TimestampLatch", "TimestampLatchValue"},
                                         latch_case{"GevTimestampControlLatch", "GevTimestampValue"}));

TEST_F(SimWorld, TheSteadyLatchIsWithinAMillisecondOfTheCounter) {
    one_camera();
    auto* const device = open_device("S1");
    auto const before = world().ticks("S1");
    device->GetRemoteNode("TimestampLatch")->Execute();
    auto const latched = static_cast<std::uint64_t>(device->GetRemoteNode("TimestampLatchValue")->GetInt());
    auto const after = world().ticks("S1");
    // Time runs on between these calls, so the latched value is enclosed by a reading on either
    // side instead of being compared for equality.
    EXPECT_LE(before, latched);
    EXPECT_LE(latched, after);
    EXPECT_LT(after - latched, 1'000'000u);  // ticks of a nanosecond
}

TEST_F(SimWorld, AfterATimestampResetTheNextBufferIsWithinTheFirstSecond) {
    one_camera("GEV");
    world().drive_clock();
    world().advance_clock(seconds(5));
    auto* const device = open_device("S1");
    // This receiver never gives a buffer back, so the two expected frames need two buffers.
    auto* const stream = open_stream(device, 2, keeping);
    device->GetRemoteNode("TriggerMode")->SetValue("On");
    stream->StartAcquisitionContinuous();
    device->GetRemoteNode("AcquisitionStart")->Execute();
    device->GetRemoteNode("TriggerSoftware")->Execute();
    // The reset falls between the two triggers. The first frame keeps its stamp of at least 5 s,
    // or 5,000,000,000 ticks, while the second counts from zero and gets exactly 3 ms, or
    // 3,000,000.
    device->GetRemoteNode("GevTimestampControlReset")->Execute();
    world().advance_clock(std::chrono::milliseconds(3));
    device->GetRemoteNode("TriggerSoftware")->Execute();
    auto const frames = keeping.wait_for(2);
    // Delivery runs on another thread and wait_for returns what it has after its time limit, so
    // the size must be asserted before indexing.
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_GE(frames[0].timestamp, 5'000'000'000u);
    EXPECT_EQ(frames[1].timestamp, 3'000'000u);
}

struct failure_case {
    bool always;
    bool second_call_fails;
};

void PrintTo(failure_case const& c, std::ostream* out) { *out << (c.always ? "always" : "once"); }

class FailingNode : public SimWorld, public testing::WithParamInterface<failure_case> {};

TEST_P(FailingNode, ThrowsOnTheNextCallOrOnEveryCall) {
    one_camera();
    auto* const device = open_device("S1");
    world().fail_node("S1", "Gain", GetParam().always);
    auto* const gain = device->GetRemoteNode("Gain");  // reaching the node is no call on it
    // In the "once" case this call uses up the failure, and the write itself is not carried out:
    // the next read still gives 0.0.
    EXPECT_THROW(gain->SetDouble(3.0), IException);
    if (GetParam().second_call_fails) {
        EXPECT_THROW(gain->GetDouble(), IException);
    } else {
        EXPECT_EQ(gain->GetDouble(), 0.0);
        gain->SetDouble(3.0);
    }
    device->GetRemoteNode("ExposureTime")->SetDouble(100.0);  // other nodes are not touched
    // node_value still answers while host calls on Gain keep throwing, and "0" shows that the
    // failed write changed nothing.
    EXPECT_EQ(world().node_value("S1", "Gain"), GetParam().second_call_fails ? "0" : "3");
}

INSTANTIATE_TEST_SUITE_P(Modes, FailingNode, testing::Values(failure_case{false, false}, failure_case{true, true}));
