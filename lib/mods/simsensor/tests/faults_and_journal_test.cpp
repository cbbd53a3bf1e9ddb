/*
 * Checks the switches that trigger simulated faults, and the text and order of journal lines. A
 * switch armed with false fires once, one armed with true fires until it is cleared, and arming
 * one frame fault leaves the others alone.
 */
#include "vexlar/mods/simsensor/faults.hpp"
#include "vexlar/mods/simsensor/journal.hpp"

#include <gtest/gtest.h>

namespace simsensor = vexlar::mods::simsensor;

TEST(FaultSwitch, OnceFiresOneTimeAlwaysUntilCleared) {
    simsensor::fault_switch fault;
    EXPECT_FALSE(fault.fire());
    fault.arm(false);
    EXPECT_TRUE(fault.fire());
    // The call before used up the single shot: fire() changes the switch as well as asking it, so
    // calling it just to look would lose the fault.
    EXPECT_FALSE(fault.fire());
    fault.arm(true);
    EXPECT_TRUE(fault.fire());
    // The second call is what tells this mode from the one-shot mode, as both pass the first.
    EXPECT_TRUE(fault.fire());
    fault.clear();
    EXPECT_FALSE(fault.fire());
}

TEST(FrameFaults, EachFaultHasItsOwnSwitch) {
    simsensor::frame_faults faults;
    faults[simsensor::frame_fault::short_payload].arm(false);
    // The unarmed switches are asked first, while the armed one is still loaded, so state shared
    // between them would show up here.
    EXPECT_FALSE(faults[simsensor::frame_fault::incomplete].fire());
    EXPECT_FALSE(faults[simsensor::frame_fault::kept_buffer].fire());
    EXPECT_TRUE(faults[simsensor::frame_fault::short_payload].fire());
}

TEST(Journal, KeepsWritesAndCommandsInOrderWithValuesWrittenOut) {
    simsensor::journal journal;
    journal.write("TriggerMode", "On");
    journal.write("Height", simsensor::integer_text(-12));
    // A command is recorded as a call without arguments, hence the empty brackets expected below.
    journal.command("AcquisitionStart");
    journal.write("ExposureTime", simsensor::real_text(2500.0));
    journal.write("Gain", simsensor::real_text(0.1));
    journal.write("ReverseX", simsensor::boolean_text(true));
    EXPECT_EQ(journal.entries(), (std::vector<std::string>{"TriggerMode=On", "Height=-12", "AcquisitionStart()",
                                                           "ExposureTime=2500", "Gain=0.1", "ReverseX=true"}));
}
