// Identification, the error log and its translation, retain storage in the
// protected and open areas, and raw register access.
#include <cstring>
#include <functional>

#include "tests/legacy/legacy_fixture.h"

using namespace tkx;
using namespace tkx::test;

namespace {

constexpr uint32_t kErased = 0xFFFFFFFFu;

// The flash of these cards works in real time (a sector erase takes 45 ms).
class LegacyIdent : public LegacyTest {
protected:
    sim::HostOptions HostOpts() const override {
        sim::HostOptions o = LegacyTest::HostOpts();
        o.wallClock = true;
        return o;
    }
    // A word of card 1's user flash (retain sectors of 4 KB).
    uint32_t UserFlash(uint32_t sector, uint32_t word) {
        return host_->FlashRead(0, 'B', sector * 4096 + 4 * word);
    }
};

TEST_F(LegacyIdent, SerialNumberAndVersions) {
    Open();
    // Twelve characters, least significant byte first, in the product block:
    // at 0x3FF004 on a card whose FPGA code is 0, at 0xFF8004 otherwise.
    const char serial[] = "TKX-2026-A01";
    for (int card : {1, 2}) {
        uint32_t fpga = 0;
        ASSERT_EQ(AXC_ReadCardFpga(card, &fpga), 0);
        const uint32_t base = fpga == 0 ? 0x3FF004u : 0xFF8004u;
        for (uint32_t i = 0; i < 3; ++i) {
            uint32_t w = 0;
            std::memcpy(&w, serial + 4 * i, 4);
            ASSERT_TRUE(host_->FlashStore(card - 1, 'A', base + 4 * i, w));
        }
        char text[16];
        std::memset(text, 'x', sizeof text);
        int32_t length = 0;
        ASSERT_EQ(get_sn(card, text, 13, &length), 0) << card;
        EXPECT_STREQ(text, serial);
        EXPECT_EQ(length, 12);
    }
    char small[12];
    int32_t length = 0;
    EXPECT_EQ(get_sn(1, small, 12, &length), -1);
    EXPECT_EQ(get_sn(1, nullptr, 13, &length), -1);

    // Versions are the motion library's, word for word; the type code of a
    // variant card adds its FPGA code.
    uint32_t words[4] = {}, count = 0;
    int32_t w0 = -1, w1 = -1, w2 = -1;
    const struct {
        uint32_t selector;
        std::function<int32_t()> call;
    } versions[] = {
        {2, [&] { return get_lib_ver(&w0, &w1, &w2); }},
        {0x105, [&] { return get_sys_ver(&w0, &w1, &w2); }},
        {0x205, [&] { return get_sys_ver_ex(2, &w0, &w1, &w2); }},
    };
    for (const auto& v : versions) {
        SCOPED_TRACE(v.selector);
        ASSERT_EQ(AXC_ReadVersion(v.selector, words, &count), 0);
        ASSERT_EQ(v.call(), 0);
        EXPECT_EQ(w0, static_cast<int32_t>(words[0]));
        EXPECT_EQ(w1, static_cast<int32_t>(words[1]));
        EXPECT_EQ(w2, static_cast<int32_t>(words[2]));
    }
    for (auto [card, want] : {std::pair{1, 52}, {2, 25}, {3, 22}}) {
        int32_t type = 0;
        ASSERT_EQ(AXC_ReadVersion(static_cast<uint32_t>(card) << 8 | 6, words, &count), 0);
        ASSERT_EQ(get_card_ver(card, &type, &w0, &w1, &w2), 0) << card;
        EXPECT_EQ(type, want) << card;
        EXPECT_EQ(w0, static_cast<int32_t>(words[0]));
    }
    EXPECT_EQ(get_card_ver(4, &w0, &w0, &w1, &w2), -1);
    EXPECT_EQ(get_sys_ver_ex(0, &w0, &w1, &w2), -1);
    EXPECT_EQ(LegacyLogged(), (std::vector<LogLine>{Legacy(25, "get_sn: snsize Parameter error"),
                                                   Legacy(25, "get_sn: Input Parameter error"),
                                                   Legacy(25, "get_card_ver: Input Parameter error"),
                                                   Legacy(25, "get_sys_ver_ex: Input Parameter error")}));
}

TEST_F(LegacyIdent, TheNewestRecordIsTranslatedIntoALegacyNumber) {
    // Before init_board only the log readers work.
    int32_t w0 = 0, w1 = 0, w2 = 0, n = -1;
    EXPECT_EQ(get_lib_ver(&w0, &w1, &w2), -1);
    EXPECT_EQ(get_last_err(), 9);
    EXPECT_EQ(get_err(1, &n), 0);
    EXPECT_EQ(n, 9);
    Open();

    const struct {
        const char* name;
        std::function<void()> fail;
        int32_t number;
    } cases[] = {
        {"legacy parameter error", [] { set_conspeed(1, -5.0); }, 25},
        {"motion-library parameter error",
         [] { AXC_MoveAbsolute(1, 10.0, -1.0, 1000.0, 1000.0, 0.0); }, 0x2000019},
        {"legacy error number 9", [] { exit_set(); get_lib_ver(nullptr, nullptr, nullptr); }, 9},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.fail();
        EXPECT_EQ(get_last_err(), c.number);
        ASSERT_EQ(get_err(1, &n), 0);
        EXPECT_EQ(n, c.number);
    }
    Open();

    // An empty log, then a refused k that becomes the newest record.
    ASSERT_EQ(reset_err(), 0);
    EXPECT_EQ(get_last_err(), 0);
    n = -1;
    EXPECT_EQ(get_err(1, &n), -1);
    EXPECT_EQ(n, 0);
    EXPECT_EQ(get_err(11, &n), -1);
    ASSERT_EQ(get_err(1, &n), 0);
    EXPECT_EQ(n, 25);
    uint8_t level = 0;
    uint32_t code = 0, present = 0;
    char text[100] = {};
    ASSERT_EQ(read_log(1, &level, &code, text, &present), 0);
    EXPECT_EQ(present, 1u);
    EXPECT_EQ(code, 25u);
    EXPECT_STREQ(text, "get_err: Input Parameter error");
    EXPECT_EQ(read_log(0, &level, &code, text, &present), -1);

    // Every code with a legacy number of its own, and two codes without,
    // logged as the motion library logs them (module, message number).
    const struct {
        uint32_t code;
        int32_t number;
    } codes[] = {
        {0x100302, 0x2000024}, {0x100402, 0x200001E}, {0x10040D, 0x200001E}, {0x100500, 0x2000019},
        {0x100503, 0x2000019}, {0x10050D, 0x2000019}, {0x100502, 6},         {0x100504, 6},
        {0x100505, 9},         {0x100506, 9},         {0x100507, 9},         {0x100508, 9},
        {0x10050A, 9},         {0x10050B, 9},         {0x100509, 12},        {0x10050C, 7},
        {0x100501, 0x100501},  {0x10040C, 0x10040C},
    };
    for (const auto& c : codes) {
        SCOPED_TRACE(c.code);
        LOG_SetLog(LOG_LEVEL_ERROR, c.code >> 8, c.code & 0xFF, "x", 1);
        EXPECT_EQ(get_last_err(), c.number);
        ASSERT_EQ(get_err(1, &n), 0);
        EXPECT_EQ(n, c.number);
    }
}

TEST_F(LegacyIdent, RetainWordsRoundTripInTheProtectedAndOpenAreas) {
    Open();
    // Open area 3 is sectors 48 to 63: word 0x0C05 lies in sector 51, word 5.
    ASSERT_EQ(write_flash(1, 3, 0x0C05, 77), 0);
    EXPECT_EQ(UserFlash(51, 5), 77u);
    int32_t v = 0;
    ASSERT_EQ(read_flash(1, 3, 0x0C05, &v), 0);
    EXPECT_EQ(v, 77);

    // The protected area: its key word (0x3FFF) reads erased until set.
    ASSERT_EQ(write_password_flash(1, 0x0C05, 5, kErased), 0);
    EXPECT_EQ(UserFlash(3, 5), 5u);
    ASSERT_EQ(write_password_flash(1, 0x3FFF, 1234, kErased), 0);
    v = -1;
    EXPECT_EQ(read_password_flash(1, 0x0C05, &v, kErased), -1);
    EXPECT_EQ(v, 0);
    ASSERT_EQ(read_password_flash(1, 0x0C05, &v, 1234), 0);
    EXPECT_EQ(v, 5);
    EXPECT_EQ(clear_password_flash(1, kErased), -1);  // the wrong key erases nothing
    EXPECT_EQ(UserFlash(3, 5), 5u);
    // Clearing resets the key word, so the next protected call needs the
    // erased key again.
    ASSERT_EQ(clear_password_flash(1, 1234), 0);
    EXPECT_EQ(UserFlash(15, 1023), kErased);
    EXPECT_EQ(read_password_flash(1, 0x0C05, &v, 1234), -1);
    ASSERT_EQ(read_password_flash(1, 0x0C05, &v, kErased), 0);
    EXPECT_EQ(v, -1);
    EXPECT_EQ(UserFlash(51, 5), 77u) << "the open areas are not the protected one's";
    EXPECT_TRUE(LegacyLogged().empty());
}

TEST_F(LegacyIdent, AreasAndAddressesOutOfRangeAreRefused) {
    Open();
    ASSERT_EQ(write_flash(1, 1, 0, 42), 0);
    int32_t v = 0;
    EXPECT_EQ(write_flash(1, 0, 0, 1), -1);
    EXPECT_EQ(write_flash(1, 1, 0x4000, 1), -1);
    EXPECT_EQ(read_flash(1, 16, 0, &v), -1);
    EXPECT_EQ(read_flash(1, 1, 0, nullptr), -1);
    EXPECT_EQ(write_password_flash(1, -1, 1, kErased), -1);
    EXPECT_EQ(read_password_flash(1, 0x4000, &v, kErased), -1);
    // An area whose sectors leave the 32-bit range would wrap onto area 1.
    EXPECT_EQ(clear_flash(1, 0x10000000), -1);
    EXPECT_EQ(LegacyLogged(), (std::vector<LogLine>{Legacy(25, "write_flash: Input Parameter error"),
                                                   Legacy(25, "write_flash: Input Parameter error"),
                                                   Legacy(25, "read_flash: Input Parameter error"),
                                                   Legacy(25, "read_flash: Input Parameter error"),
                                                   Legacy(25, "write_password_flash: Input Parameter error"),
                                                   Legacy(25, "read_password_flash: Input Parameter error"),
                                                   Legacy(25, "clear_flash: Input Parameter error")}));
    ASSERT_EQ(read_flash(1, 1, 0, &v), 0);
    EXPECT_EQ(v, 42);
    // Area 0 reaches the motion library, which refuses sector 0.
    ForgetLog();
    EXPECT_EQ(clear_flash(1, 0), -1);
    EXPECT_TRUE(LegacyLogged().empty());
    EXPECT_FALSE(Logged().empty());
    ASSERT_EQ(read_flash(1, 1, 0, &v), 0);
    EXPECT_EQ(v, 42);
}

TEST_F(LegacyIdent, RawRegistersPassThrough) {
    Open();
    ASSERT_EQ(write_card_reg(1, 0x880, 0x5A5A), 0);
    int32_t v = 0;
    ASSERT_EQ(read_card_reg(1, 0x880, &v), 0);
    EXPECT_EQ(v, 0x5A5A);
    ASSERT_EQ(write_reg(2, 0x00, 1234), 0);
    ASSERT_EQ(read_reg(2, 0x00, &v), 0);
    EXPECT_EQ(v, 1234);
    EXPECT_EQ(read_reg(2, 0x00, nullptr), -1);
    EXPECT_EQ(read_card_reg(1, 0x880, nullptr), -1);
    EXPECT_EQ(check_IC(1), [] {
        uint32_t value = 0;
        return AXC_CheckIC(1, &value) == 0 ? static_cast<int32_t>(value) : -2;
    }());
}

}  // namespace
