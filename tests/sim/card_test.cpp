// The virtual card model: card-set files, the command word, the register
// space, the flash mailbox, and what survives restarts.
#include <gtest/gtest.h>

#include <fstream>

#include <sys/stat.h>

#include "flash.h"
#include "host.h"
#include "kit_fixture.h"

using namespace tkx::sim;

namespace {

class CardTest : public tkx::test::KitTest {};

// ---- Card-set files ------------------------------------------------------------------

TEST_F(CardTest, TheExampleSetParses) {
    std::vector<CardSpec> cards;
    std::string error;
    ASSERT_TRUE(LoadCardSet(TKX_EXAMPLE_CARDS, &cards, &error)) << error;
    ASSERT_EQ(cards.size(), 3u);
    EXPECT_EQ(cards[0].model, Model::TKXA);
    EXPECT_EQ(cards[0].type, 20);
    EXPECT_EQ(cards[0].dial, 0);
    ASSERT_GE(cards[0].axes.size(), 2u);
    EXPECT_EQ(cards[0].axes[0].origin, 0);
    EXPECT_EQ(cards[0].axes[0].negativeLimit, -200000);
    EXPECT_EQ(cards[1].model, Model::TKXB);
    EXPECT_EQ(cards[1].type, 25);
    EXPECT_EQ(cards[1].Ident(), 0x50062101u);
    EXPECT_EQ(cards[1].ProductBlock(), 0xFF8000u);
    EXPECT_EQ(cards[2].model, Model::TKXE);
    EXPECT_EQ(cards[2].AxisCount(), 0);
}

TEST_F(CardTest, CardSetStatementsAndDefaults) {
    const char* text =
        "# comment line\n"
        "card type=57 dial=3 versionA=2.3.4.5 versionB=1.0.0.0 device=left  # trailing comment\n"
        "  axis 8 origin=-5 owidth=3 plimit=0x100 nlimit=none\n"
        "  reg 0x808 1\n"
        "card TKXC dial=0 firmware=53 physical=56 ident=0x12345678 product=0x1000\n"
        "card model=TKXE type=24 dial=4\n";
    std::vector<CardSpec> cards;
    std::string error;
    ASSERT_TRUE(ParseCardSet(text, &cards, &error)) << error;
    ASSERT_EQ(cards.size(), 3u);
    const CardSpec& d = cards[0];
    EXPECT_EQ(d.model, Model::TKXD);
    EXPECT_EQ(d.Ident(), 0x50064101u);
    EXPECT_EQ(d.ProductBlock(), 0xFF8000u);
    EXPECT_EQ(d.versionA, (std::array<uint32_t, 4>{2, 3, 4, 5}));
    EXPECT_EQ(d.device, "left");
    ASSERT_EQ(d.axes.size(), 8u);
    EXPECT_EQ(d.axes[7].origin, -5);
    EXPECT_EQ(d.axes[7].originWidth, 3);
    EXPECT_EQ(d.axes[7].positiveLimit, 256);
    EXPECT_FALSE(d.axes[7].negativeLimit.has_value());
    EXPECT_EQ(d.presets, (std::vector<std::pair<uint32_t, uint32_t>>{{0x808, 1}}));
    const CardSpec& c = cards[1];
    EXPECT_EQ(c.type, 52);
    EXPECT_EQ(c.FirmwareType(), 53);
    EXPECT_EQ(c.PhysicalType(), 56);
    EXPECT_EQ(c.Ident(), 0x12345678u);
    EXPECT_EQ(c.ProductBlock(), 0x1000u);
    EXPECT_EQ(cards[2].model, Model::TKXE);  // a model and a type of another model
    EXPECT_EQ(cards[2].type, 24);

    // The written form reads back the same.
    std::vector<CardSpec> again;
    ASSERT_TRUE(ParseCardSet(FormatCardSet(cards), &again, &error)) << error;
    EXPECT_EQ(FormatCardSet(again), FormatCardSet(cards));
}

TEST_F(CardTest, MalformedCardSetsNameTheLine) {
    const struct {
        const char* text;
        const char* error;
    } cases[] = {
        {"card TKXA\n", "line 1: a card needs dial=N"},
        {"card dial=0\n", "line 1: a card needs a model or a type"},
        {"\ncard TKXQ dial=0\n", "line 2: unknown model \"TKXQ\" (the models are TKXA, TKXB, TKXC, TKXD and TKXE)"},
        {"card model=tkxa dial=0\n", "line 1: unknown model \"tkxa\" (the models are TKXA, TKXB, TKXC, TKXD and TKXE)"},
        {"card TKXA 3 dial=0\n", "line 1: expected key=value, got \"3\""},
        {"card TKXA dial=256\n", "line 1: dial must be 0 to 255"},
        {"card type=99 dial=0\n", "line 1: type 99 has no model; give one"},
        {"card TKXA dial=0 speed=3\n", "line 1: unknown key \"speed\""},
        {"card TKXA dial=0 versionA=1.2.3\n", "line 1: versionA must be four numbers a.b.c.d"},
        {"card TKXA dial=0 device=../x\n", "line 1: bad device name \"../x\""},
        {"axis 1 origin=0\n", "line 1: axis before the first card"},
        {"card TKXA dial=0\naxis 5\n", "line 2: the card has no axis 5"},
        {"card TKXE dial=0\naxis 1\n", "line 2: the card has no axis 1"},
        {"card TKXA dial=0\naxis 1 origin=1e3\n", "line 2: origin must be a 32-bit position or none"},
        {"card TKXA dial=0\naxis 1 origin=2147483648\n", "line 2: origin must be a 32-bit position or none"},
        {"card TKXA dial=0\naxis 1 owidth=-1\n", "line 2: owidth must be 0 to 2147483647"},
        {"card TKXA dial=0\nreg 0x802 1\n", "line 2: reg needs an aligned register 0 to 0xFFFC and a 32-bit value"},
        {"card TKXA dial=0\nreg 0x10000 1\n", "line 2: reg needs an aligned register 0 to 0xFFFC and a 32-bit value"},
        {"cards TKXA\n", "line 1: unknown statement \"cards\""},
    };
    for (const auto& c : cases) {
        std::vector<CardSpec> cards;
        std::string error;
        EXPECT_FALSE(ParseCardSet(c.text, &cards, &error)) << c.text;
        EXPECT_EQ(error, c.error) << c.text;
    }
    std::vector<CardSpec> cards;
    std::string error;
    EXPECT_FALSE(LoadCardSet(kit_.file("missing.cards"), &cards, &error));
    EXPECT_NE(error.find("cannot read"), std::string::npos);
}

TEST_F(CardTest, OnlyARegularFileOfAtMostOneMebibyteLoads) {
    // A directory, a FIFO without writer (must not hang), an endless device
    // and a file one byte over the limit.
    ASSERT_EQ(mkdir(kit_.file("dir.cards").c_str(), 0700), 0);
    ASSERT_EQ(mkfifo(kit_.file("fifo.cards").c_str(), 0600), 0);
    {
        std::ofstream big(kit_.file("big.cards"), std::ios::binary);
        big << "card TKXA dial=0\n" << std::string((1u << 20) + 1 - 17, '\n');
    }
    {
        std::ofstream edge(kit_.file("edge.cards"), std::ios::binary);
        edge << "card TKXA dial=0\n" << std::string((1u << 20) - 17, '\n');
    }
    const struct {
        std::string path;
        const char* error;  // nullptr: loads
    } cases[] = {
        {kit_.file("dir.cards"), "cannot read"},
        {kit_.file("fifo.cards"), "cannot read"},
        {"/dev/zero", "cannot read"},
        {kit_.file("big.cards"), "is too large"},
        {kit_.file("edge.cards"), nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        std::vector<CardSpec> cards;
        std::string error;
        EXPECT_EQ(LoadCardSet(c.path, &cards, &error), c.error == nullptr) << error;
        if (c.error) {
            EXPECT_NE(error.find(c.error), std::string::npos) << error;
        } else {
            EXPECT_EQ(cards.size(), 1u);
        }
    }
}

// ---- Card model ---------------------------------------------------------------------------

TEST_F(CardTest, CommandWordStateIsXoredWithEachWrite) {
    Card card(CardSpec::OfModel(Model::TKXB, 0), std::make_shared<Flash>(), std::make_shared<Flash>());
    // Axis 5 writes its command word at 0x460 and reads it back at 0x438.
    const uint32_t word = 0x460, readBack = 0x438;
    const struct {
        uint32_t preset, write, after;
    } cases[] = {
        {0x0, 0x1, 0x1},              // a bit written as the complement of the read-back is set
        {0x1, 0x1, 0x0},              // one written equal to the read-back is cleared
        {0x80, 0x0, 0x80},            // bits written 0 keep their level
        {0x01000081, 0x81, 0x01000000},
        {0xFFFFFFFF, 0x0000FFFF, 0xFFFF0000},
    };
    Axis* axis = card.axis(5);
    ASSERT_NE(axis, nullptr);
    for (const auto& c : cases) {
        axis->PresetCommandState(c.preset);
        uint32_t v = 0;
        ASSERT_TRUE(card.Read(readBack, &v));
        EXPECT_EQ(v, c.preset);
        ASSERT_TRUE(card.Write(word, c.write));
        ASSERT_TRUE(card.Read(readBack, &v));
        EXPECT_EQ(v, c.after) << std::hex << c.preset << " ^ " << c.write;
    }
    // Register 0x38 is read-only; a poke presets S.
    card.Write(readBack, 0x1234);
    EXPECT_EQ(axis->commandState(), 0xFFFF0000u);
    card.Poke(readBack, 0x10);
    EXPECT_EQ(axis->commandState(), 0x10u);
}

TEST_F(CardTest, StartsOnARisingEdgeOfBit0AndStopsOnBits1And4) {
    Card card(CardSpec::OfModel(Model::TKXA, 0), std::make_shared<Flash>(), std::make_shared<Flash>());
    Axis* a = card.axis(1);
    // The start sequence of the kit: read-back bit 0 is 1, so the prepared
    // word carries 1 (inert), then the complement of the new read-back.
    a->PresetCommandState(0x1);
    card.Write(0x60, 0x1 | 0x20);  // S = 0x20: bit 0 fell, no start
    EXPECT_EQ(a->starts(), 0u);
    card.Write(0x60, 0x1);         // S = 0x21: rising edge
    EXPECT_EQ(a->starts(), 1u);
    card.Write(0x60, 0x2);         // immediate stop
    EXPECT_EQ(a->immediateStops(), 1u);
    card.Write(0x60, 0x10);        // decelerating stop
    EXPECT_EQ(a->decelStops(), 1u);
    EXPECT_EQ(a->starts(), 1u);
}

TEST_F(CardTest, RegisterSpaceStatusAndInputs) {
    CardSpec desc = CardSpec::OfModel(Model::TKXB, 0);
    desc.presets = {{0x800, 0x5}, {0x43c, 0x800}};
    Card card(desc, std::make_shared<Flash>(), std::make_shared<Flash>());
    uint32_t v = 0;
    EXPECT_FALSE(card.Read(0x10000, &v));
    EXPECT_FALSE(card.Read(0x802, &v));
    EXPECT_FALSE(card.Write(0x803, 1));
    EXPECT_TRUE(card.Read(0xFFFC, &v));
    ASSERT_TRUE(card.Read(0x800, &v));
    EXPECT_EQ(v, 5u);
    // Status: stopped, plus the preset bit; inputs set their status bits.
    ASSERT_TRUE(card.Read(0x43c, &v));
    EXPECT_EQ(v, 0x801u);
    Axis* a5 = card.axis(5);
    a5->SetInput(Input::Origin, true);
    a5->SetInput(Input::NegativeLimit, true);
    ASSERT_TRUE(card.Read(0x43c, &v));
    EXPECT_EQ(v, 0x801u | (1u << 23) | (1u << 21));
    // The state register of axes 5-8 shows axis 5 in bits 0-6; INP of axis 6
    // is bit 12. Active low: a 0 bit is an input switched on.
    card.axis(6)->SetInput(Input::InPosition, true);
    ASSERT_TRUE(card.Read(0x838, &v));
    EXPECT_EQ(v, ~(0x1u | 0x4u | (1u << 12)));
    card.Poke(0x838, 0x40000000);  // bits no axis owns are storage
    ASSERT_TRUE(card.Read(0x838, &v));
    EXPECT_EQ(v, 0x40000000u | (0x0FFFFFFFu & ~(0x5u | (1u << 12))));
    // Identification is read-only for the driver.
    card.Write(0x884, 7);
    ASSERT_TRUE(card.Read(0x884, &v));
    EXPECT_EQ(v, 0u);
    // Reset: power-on values again.
    card.Write(0x808, 1);
    a5->PresetCommandState(0x40);
    card.Reset();
    ASSERT_TRUE(card.Read(0x808, &v));
    EXPECT_EQ(v, 0u);
    EXPECT_EQ(a5->commandState(), 0u);
    ASSERT_TRUE(card.Read(0x800, &v));
    EXPECT_EQ(v, 5u);
    // Every input and output word powers on with everything off: all bits 1
    // (the servo word: servo-on and reset of axes 1-8). The inputs a test
    // switched on are its wiring: they stay on over a reset.
    a5->SetInput(Input::Origin, false);
    a5->SetInput(Input::NegativeLimit, false);
    card.axis(6)->SetInput(Input::InPosition, false);
    const uint32_t off[][2] = {{0x814, 0xFFFFFFFF}, {0x834, 0xFFFFFFFF}, {0x838, 0xFFFFFFFF},
                               {0x81c, 0xFFFFFFFF}, {0x820, 0xFFFF}};
    for (const auto& [r, word] : off) {
        ASSERT_TRUE(card.Read(r, &v));
        EXPECT_EQ(v, word) << std::hex << r;
    }
}

TEST_F(CardTest, FlashMailboxFollowsTheFlashRules) {
    auto flash = std::make_shared<Flash>(kit_.file("flash.bin"));
    ASSERT_TRUE(flash->persistent());
    Card card(CardSpec::OfModel(Model::TKXA, 0), flash, std::make_shared<Flash>());
    uint64_t now = 0;
    // One operation; a program or an erase is given its time on the card's clock.
    auto op = [&card, &now](uint32_t opcode, uint32_t address = 0, uint32_t data = 0) {
        card.Write(0x8A4, opcode);
        card.Write(0x8A8, address);
        card.Write(0x8AC, data);
        card.Write(0x8B4, 1);
        card.Advance(now += 100000);
        uint32_t busy = 1, out = 0;
        card.Read(0x8BC, &busy);
        EXPECT_EQ(busy & 0xFF, 0u);
        card.Read(0x8B0, &out);
        return out;
    };
    EXPECT_EQ(op(3, 0x10008), 0xFFFFFFFFu);  // erased
    op(2, 0x10008, 7);                          // no write enable: ignored
    EXPECT_EQ(op(3, 0x10008), 0xFFFFFFFFu);
    op(6);
    EXPECT_EQ(op(5), 2u);  // latch set
    op(2, 0x10008, 0xF0F0);
    EXPECT_EQ(op(5), 0u);  // program clears the latch
    EXPECT_EQ(op(3, 0x10008), 0xF0F0u);
    op(6);
    op(2, 0x10008, 0xFF00);  // programming only clears bits
    EXPECT_EQ(op(3, 0x10008), 0xF000u);
    op(6);
    op(0x20, 0x10FFC);  // erase the 4 KB sector holding it
    EXPECT_EQ(op(3, 0x10008), 0xFFFFFFFFu);
    op(6);
    op(2, 0xFFFFFC, 0x12345678);
    EXPECT_EQ(op(3, 0x1FFFFFC), 0x12345678u);  // 16 MB address space
    EXPECT_EQ(flash->Read(0xFFFFFC), 0x12345678u);
}

TEST_F(CardTest, ProgramAndEraseKeepTheMailboxWorkingForTheirTime) {
    Card card(CardSpec::OfModel(Model::TKXA, 0), std::make_shared<Flash>(), std::make_shared<Flash>());
    constexpr uint32_t B = 0x8C4;  // mailbox B
    auto start = [&card](uint32_t opcode, uint32_t address = 0, uint32_t data = 0) {
        card.Write(B + 0x00, opcode);
        card.Write(B + 0x04, address);
        card.Write(B + 0x08, data);
        return card.Write(B + 0x10, 1);
    };
    auto busy = [&card] {
        uint32_t v = 0;
        card.Read(B + 0x18, &v);
        return v & 0xFF;
    };
    auto status = [&] {
        start(5);
        uint32_t v = 0;
        card.Read(B + 0x0c, &v);
        return v;
    };
    uint64_t t = 1000;
    card.Advance(t);
    start(6);
    start(2, 0x10000, 0x55);
    EXPECT_EQ(busy(), 1u);
    EXPECT_EQ(status(), 3u) << "working, latch still set";
    start(6);
    start(2, 0x10004, 0x66);  // ignored while the flash works
    card.Advance(t += Mailbox::kProgramUs - 1);
    EXPECT_EQ(busy(), 1u);
    card.Advance(t += 1);
    EXPECT_EQ(busy(), 0u);
    EXPECT_EQ(status(), 0u);
    EXPECT_EQ(card.mailboxB().flash().Read(0x10000), 0x55u);
    EXPECT_EQ(card.mailboxB().flash().Read(0x10004), 0xFFFFFFFFu);

    start(6);
    start(0x20, 0x10000);
    card.Advance(t += Mailbox::kEraseUs - 1);
    EXPECT_EQ(busy(), 1u);
    card.Advance(t += 1);
    EXPECT_EQ(busy(), 0u);
    EXPECT_EQ(card.mailboxB().flash().Read(0x10000), 0xFFFFFFFFu);

    // Held busy: nothing is done until released.
    card.mailboxB().HoldBusy(true);
    start(6);
    EXPECT_EQ(busy(), 1u);
    EXPECT_EQ(status(), 1u);
    card.mailboxB().HoldBusy(false);
    EXPECT_EQ(status(), 0u) << "the write enable was ignored";

    // The second and third programs after the rule fail: their start is
    // refused and nothing is programmed; the fourth works again.
    card.mailboxB().FailStep(2, 1, 2);
    for (uint32_t i = 0; i < 4; ++i) {
        start(6);
        EXPECT_EQ(start(2, 0x10100 + 4 * i, i), i != 1 && i != 2) << i;
        card.Advance(t += Mailbox::kProgramUs);
    }
    EXPECT_EQ(card.mailboxB().flash().Read(0x10100), 0u);
    EXPECT_EQ(card.mailboxB().flash().Read(0x10104), 0xFFFFFFFFu);
    EXPECT_EQ(card.mailboxB().flash().Read(0x10108), 0xFFFFFFFFu);
    EXPECT_EQ(card.mailboxB().flash().Read(0x1010c), 3u);
    EXPECT_EQ(card.mailboxB().starts(2), 6u);
    EXPECT_EQ(card.mailboxA().starts(2), 0u);
}

TEST_F(CardTest, ControlDumpsHoldsAndFailsTheFlash) {
    HostOptions options;
    options.control = false;
    Host host({CardSpec::OfModel(Model::TKXA, 0)}, options);
    for (uint32_t i = 0; i < 6; ++i) host.FlashStore(0, 'B', 0x10000 + 4 * i, i);
    EXPECT_EQ(host.Control("flash dump 0 B 0x10000 6"),
              "0x00010000: 00000000 00000001 00000002 00000003\n"
              "0x00010010: 00000004 00000005\nok\n");
    EXPECT_EQ(host.Control("flash hold 0 B on"), "ok\n");
    EXPECT_EQ(host.Peek(0, 0x8DC), 1u);
    EXPECT_EQ(host.Peek(0, 0x8BC), 0u) << "the other mailbox";
    EXPECT_EQ(host.Control("flash hold 0 B off"), "ok\n");
    EXPECT_EQ(host.Peek(0, 0x8DC), 0u);
    EXPECT_EQ(host.Control("flash fail 0 A 3 0 all"), "ok\n");
    host.Write(0, 0x8A4, 3);
    EXPECT_FALSE(host.Write(0, 0x8B4, 1));
    EXPECT_EQ(host.Control("flash fail 0 A 3 0 0"), "ok\n");
    EXPECT_TRUE(host.Write(0, 0x8B4, 1));
    for (const char* bad : {"flash dump 0 B 0x10000 0", "flash dump 1 B 0 1", "flash hold 0 C on",
                            "flash fail 0 B 2", "flash fail 0 B 0x100 0"})
        EXPECT_EQ(host.Control(bad).rfind("error ", 0), 0u) << bad;
}

// ---- Host: what survives --------------------------------------------------------------------

TEST_F(CardTest, FlashSurvivesTheHostAndTheProductBlockIsWrittenWhenErased) {
    std::vector<CardSpec> set = {CardSpec::OfModel(Model::TKXA, 0), CardSpec::OfType(57, 1)};
    {
        Host host(set);
        EXPECT_EQ(host.FlashRead(0, 'A', 0x3FF000), 20u);
        EXPECT_EQ(host.FlashRead(1, 'A', 0xFF8000), 57u);
        EXPECT_EQ(host.FlashRead(1, 'A', 0x3FF000), 0xFFFFFFFFu);
        host.FlashStore(0, 'B', 0xFFFC, 0xAABBCCDD);
        host.FlashStore(0, 'A', 0x3FF000, 0x1234);  // a product block rewritten by the kit
    }
    Host again(set);
    EXPECT_EQ(again.FlashRead(0, 'B', 0xFFFC), 0xAABBCCDDu);
    EXPECT_EQ(again.FlashRead(0, 'A', 0x3FF000), 0x1234u);  // not erased: kept
    set[0].physicalType = 52;                               // named in the set: written
    Host third(set);
    EXPECT_EQ(third.FlashRead(0, 'A', 0x3FF000), 52u);
}

}  // namespace
