// The card's inputs, outputs and input filter mailbox as the driver and a
// test reach them, and their control requests.
#include <gtest/gtest.h>

#include <string>

#include "cardio.h"
#include "host.h"
#include "kit_fixture.h"

using namespace tkx::sim;

namespace {

class CardIoTest : public tkx::test::KitTest {
protected:
    void SetUp() override {
        KitTest::SetUp();
        HostOptions options;
        options.control = false;
        host_ = std::make_unique<Host>(
            std::vector<CardSpec>{CardSpec::OfType(57, 0), CardSpec::OfType(22, 1)}, options);
    }
    uint32_t Read(int card, uint32_t reg) { return host_->Peek(card, reg); }
    void Request(int card, uint32_t word) { ASSERT_TRUE(host_->Write(card, ioreg::kFilterRequest, word)); }
    std::unique_ptr<Host> host_;
};

}  // namespace

TEST_F(CardIoTest, TheFilterMailboxAcknowledgesSettingsAndAnswersReads) {
    Request(0, 0x01130064);  // half 1, code 19, time 100
    EXPECT_EQ(Read(0, 0x870), 1u << 2);
    EXPECT_EQ(Read(0, 0x86c), 0u);
    EXPECT_EQ(host_->FilterTime(0, 1, 19), 100u);
    Request(0, 0x00110007);  // half 0, the general inputs' filter
    EXPECT_EQ(Read(0, 0x86c), 1u);
    Request(0, 0x01930000);  // read half 1, code 19
    EXPECT_EQ(Read(0, 0x89c), 0x00130064u);
    EXPECT_EQ(Read(0, 0x898), 0u);
    Request(0, 0x00910000);  // read half 0, code 17
    EXPECT_EQ(Read(0, 0x898), 0x00110007u);
    // Driver writes to the acknowledge and answer words change nothing.
    ASSERT_TRUE(host_->Write(0, 0x898, 5));
    EXPECT_EQ(Read(0, 0x898), 0x00110007u);

    // Codes without a filter change nothing: 0, 44, the alarm pair in half 1,
    // every signal filter on the input/output card.
    for (uint32_t word : {0x00000005u, 0x002C0005u, 0x012A0005u, 0x01AB0000u}) Request(0, word);
    EXPECT_EQ(Read(0, 0x870), 1u << 2);
    EXPECT_EQ(Read(0, 0x89c), 0x00130064u);
    Request(1, 0x00120005);
    EXPECT_EQ(Read(1, 0x86c), 0u);
    Request(1, 0x00110005);
    EXPECT_EQ(Read(1, 0x86c), 1u);

    // Power-on forgets the filters.
    ASSERT_TRUE(host_->WithCard(0, [](Card& c) { c.Reset(); }));
    EXPECT_EQ(host_->FilterTime(0, 1, 19), 0u);
    EXPECT_EQ(Read(0, 0x870), 0u);
}

TEST_F(CardIoTest, ATestRefusesDelaysOrAnswersWithAnotherCode) {
    struct Case {
        const char* name;
        FilterControl control;
        uint32_t acks[3];     // three reads of the acknowledge word after a setting
        uint32_t answers[3];  // three reads of the answer word after a read request
        uint32_t time;        // the time the filter then holds
    } cases[] = {
        {"answering", {}, {1, 1, 1}, {0x110009, 0x110009, 0x110009}, 9},
        {"refusing", {true, false, 0}, {0, 0, 0}, {0x110000, 0x110000, 0x110000}, 0},
        {"another code", {false, true, 0}, {1, 1, 1}, {0x120009, 0x120009, 0x120009}, 9},
        {"two reads late", {false, false, 2}, {0, 0, 1}, {0, 0, 0x110009}, 9},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(host_->WithCard(0, [](Card& card) { card.Reset(); }));
        ASSERT_TRUE(host_->SetFilterControl(0, c.control));
        Request(0, 0x00110009);
        for (uint32_t expected : c.acks) EXPECT_EQ(Read(0, 0x86c), expected) << c.name;
        Request(0, 0x00910000);
        for (uint32_t expected : c.answers) EXPECT_EQ(Read(0, 0x898), expected) << c.name;
        EXPECT_EQ(host_->FilterTime(0, 0, 17), c.time) << c.name;
    }
    // A setting that was acknowledged reads 0 again while a new one is pending.
    ASSERT_TRUE(host_->SetFilterControl(0, FilterControl{false, false, 1}));
    Request(0, 0x00110001);
    EXPECT_EQ(Read(0, 0x86c), 0u);
    EXPECT_EQ(Read(0, 0x86c), 1u);
}

TEST_F(CardIoTest, InputsComeFromOutsideAndOutputsAreStorage) {
    // Active low: an input switched on is a 0 bit.
    EXPECT_EQ(Read(1, 0x814), 0xFFFFFFFFu);
    ASSERT_TRUE(host_->SetGeneralInput(1, 3, true));
    ASSERT_TRUE(host_->SetGeneralInput(1, 32, true));
    EXPECT_EQ(Read(1, 0x814), ~0x80000004u);
    ASSERT_TRUE(host_->SetGeneralInput(1, 3, false));
    EXPECT_EQ(Read(1, 0x814), ~0x80000000u);
    EXPECT_FALSE(host_->SetGeneralInput(1, 33, true));
    for (int ch = 1; ch <= 4; ++ch) ASSERT_TRUE(host_->SetAnalogInput(0, ch, 1000u * ch));
    EXPECT_FALSE(host_->SetAnalogInput(0, 5, 1));
    EXPECT_FALSE(host_->SetAnalogInput(0, 0, 1));
    // The driver cannot change inputs; outputs keep what it writes.
    ASSERT_TRUE(host_->Write(1, 0x814, 0));
    ASSERT_TRUE(host_->Write(0, 0x8e4, 0));
    ASSERT_TRUE(host_->Write(0, 0x81c, 0xFFFFFFFA));
    ASSERT_TRUE(host_->Write(0, 0x820, 0xFEFE));
    EXPECT_EQ(Read(1, 0x814), ~0x80000000u);
    EXPECT_EQ(Read(0, 0x8e4), 2000u);
    EXPECT_EQ(host_->DescribeIo(0),
              "inputs=0xffffffff inputs-on=- logic=0x0 outputs=0xfffffffa outputs-on=1,3 servo=0xfefe servo-on=1 "
              "reset-on=1 analog=1000,2000,3000,4000 (words active low: a 0 bit is on)");
}

TEST_F(CardIoTest, ControlRequestsSetInputsShowOutputsAndSteerTheFilters) {
    EXPECT_EQ(host_->Control("ginput 1 5 1"), "ok\n");
    // The tool sets only the analog inputs a card type has (none on these two).
    EXPECT_EQ(host_->Control("analog 0 4 77"), "error card 0 (TKXD, type 57) has no analog inputs\n");
    EXPECT_EQ(host_->Control("analog 1 1 77"), "error card 1 (TKXE, type 22) has no analog inputs\n");
    EXPECT_EQ(host_->Control("io 1"),
              "ok inputs=0xffffffef inputs-on=5 logic=0x0 outputs=0xffffffff outputs-on=- analog=0,0,0,0 "
              "(words active low: a 0 bit is on)\n");
    EXPECT_EQ(host_->Control("ginputs 1 0x8001"), "ok\n");
    EXPECT_EQ(Read(1, 0x814), 0xFFFF7FFEu);
    EXPECT_EQ(host_->Control("io 1").rfind("ok inputs=0xffff7ffe inputs-on=1,16 ", 0), 0u);
    EXPECT_EQ(host_->Control("filter 0 refuse=1 delay=2"), "ok refuse=1 wrong=0 delay=2 set=-\n");
    EXPECT_EQ(host_->Control("filter 0 refuse=0 delay=0"), "ok refuse=0 wrong=0 delay=0 set=-\n");
    Request(0, 0x012A0005);  // no alarm pair in half 1
    Request(0, 0x002A0005);
    EXPECT_EQ(host_->Control("filter 0"), "ok refuse=0 wrong=0 delay=0 set=0:42=5\n");
    for (const char* bad : {"ginput 1 33 1", "ginput 2 1 1", "ginput 1 1 2", "analog 0 5 1", "io",
                            "io 7", "filter 0 delay=x", "filter 0 fast=1", "filter 0 refuse"}) {
        EXPECT_EQ(host_->Control(bad).rfind("error ", 0), 0u) << bad;
    }
    EXPECT_EQ(Read(0, 0x8ec), 0u);
}
