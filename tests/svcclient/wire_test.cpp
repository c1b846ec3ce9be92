// The service protocol's codec: MD5, the stamp (against values computed
// independently and kept here), the request layouts and parameter texts, and
// the stand-in service's parsers and answers.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "dervan_core.h"
#include "md5.h"
#include "registry.h"
#include "svcwire.h"

using namespace tkx::svc;

namespace {

// Each byte becomes two lowercase hex digits, high nibble first, so a 16-byte digest gives a
// 32-character string that compares directly with the expected texts.
std::string Hex(const std::array<uint8_t, 16>& d) {
    static const char* k = "0123456789abcdef";
    std::string s;
    for (uint8_t b : d) {
        s += k[b >> 4];
        s += k[b & 15];
    }
    return s;
}

// Copies every byte of the stamp array, with no terminator needed, so the comparison covers all
// kStampSize characters.
std::string Text(const std::array<char, kStampSize>& s) { return std::string(s.data(), s.size()); }

TEST(SvcMd5, Rfc1321TestSuite) {
    const std::pair<const char*, const char*> cases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    for (const auto& [in, want] : cases) {
        // The one-shot digest is checked first; the loop below then checks the incremental path
        // against the same expected text.
        EXPECT_EQ(Hex(Md5Digest(in, std::strlen(in))), want) << in;
        // The same digest when fed in pieces across block boundaries.
        Md5 md5;
        // One byte per Update call makes the 80-character case cross the 64-byte block boundary
        // inside the buffering code, and the empty case gives Final with no Update at all.
        for (size_t i = 0; i < std::strlen(in); ++i) md5.Update(in + i, 1);
        EXPECT_EQ(Hex(md5.Final()), want) << in;
    }
}

// The four-byte buffer matches the most ParamText ever writes; the returned length, not the buffer
// size, is what BuildRequest is given.
Message CardRequest(uint32_t seq, uint32_t card) {
    uint8_t p[4];
    size_t n = ParamText(card, p);
    Message m;
    BuildRequest(m, seq, kCmdReadCardInfo, p, n, true, DefaultStampKey());
    return m;
}

TEST(SvcStamp, RequestFixtures) {
    Message m = CardRequest(1, 1);
    const uint8_t head[16] = {1, 0, 0, 0, 0x02, 0x04, 1, 0, '0', '0', '0', '0', 0, 0, 0, 0};
    EXPECT_EQ(std::memcmp(m.data(), head, 16), 0);
    // The card number 1 gives the single parameter byte 1, and every byte after it up to the end
    // of the message must stay zero.
    EXPECT_EQ(m[kReqData], 1);
    for (size_t i = kReqData + 1; i < kMessageSize; ++i) ASSERT_EQ(m[i], 0) << i;
    // Computed independently (MD5 over the 520-byte block with "TKX-SVC1").
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&m[kReqStamp]), 32), "e30896bee6dc97eb37da4ff2392cf389");

    Message v;
    // A null parameter pointer with length zero is accepted and leaves the length field at 0.
    BuildRequest(v, 7, kCmdReadServerVersion, nullptr, 0, true, DefaultStampKey());
    EXPECT_EQ(Get16(&v[kReqParamLength]), 0);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&v[kReqStamp]), 32), "ccc41e15f97f3c6922e2658a074c67a7");

    uint8_t detach[8];
    Put32(detach, 0);
    Put32(detach + 4, 4242);
    Message d;
    BuildRequest(d, 5, kCmdAttach, detach, sizeof detach, false, DefaultStampKey());
    // With both words passed, the length still comes out 0 because the first word is zero, yet the
    // second word is copied into the data area.
    EXPECT_EQ(Get16(&d[kReqParamLength]), 0) << "the detach flag 0 gives length 0";
    EXPECT_EQ(Get32(&d[kReqData + 4]), 4242u) << "both words are sent";
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&d[kReqStamp]), 32), "653db5968664ed3bd1475399b8975330");
}

TEST(SvcStamp, ReplyFixtureAndEveryByteCounts) {
    uint8_t data[4];
    Put32(data, 2);
    Message r;
    BuildReply(r, 3, kCmdReadCardCount, 4, 0, data, 4, DefaultStampKey());
    EXPECT_EQ(Text(ReplyStamp(r, DefaultStampKey())), "2540674ec3c5d56b059988ccddca3280");
    EXPECT_TRUE(ReplyStampOk(r, DefaultStampKey()));
    Message seven;
    // Only the result argument differs from the previous reply, 7 instead of 0, and the stamp
    // changes, so the result is covered by the stamp.
    BuildReply(seven, 3, kCmdReadCardCount, 4, 7, data, 4, DefaultStampKey());
    EXPECT_EQ(Text(ReplyStamp(seven, DefaultStampKey())), "d60ae7e9241029321a5717cb4bba65c5");

    // Any altered byte outside the stamp is rejected (result and length
    // included); the stamp's own bytes do not enter the computation.
    for (size_t i = 0; i < kMessageSize; ++i) {
        Message x = r;
        x[i] ^= 0x01;
        bool inStamp = i >= kRepStamp && i < kRepStamp + kStampSize;
        EXPECT_FALSE(ReplyStampOk(x, DefaultStampKey())) << i;
        // A flipped byte inside the stamp leaves the recomputed stamp unchanged, while any byte
        // outside it changes the stamp; either way the check fails.
        EXPECT_EQ(Text(ReplyStamp(x, DefaultStampKey())) == Text(ReplyStamp(r, DefaultStampKey())), inStamp) << i;
    }
    Message req = CardRequest(9, 3);
    for (size_t i = 0; i < kMessageSize; ++i) {
        Message x = req;
        // Flipping the top bit of any request byte, stamp bytes included, must fail the request
        // check.
        x[i] ^= 0x80;
        EXPECT_FALSE(RequestStampOk(x, DefaultStampKey())) << i;
    }
    // Uppercase digits do not match.
    Message upper = r;
    // The stored stamp is compared as lowercase hex text, so uppercasing its digits is enough to
    // fail.
    for (size_t i = 0; i < kStampSize; ++i) upper[kRepStamp + i] = static_cast<uint8_t>(std::toupper(upper[kRepStamp + i]));
    EXPECT_FALSE(ReplyStampOk(upper, DefaultStampKey()));
    // Another key, another stamp.
    StampKey other = DefaultStampKey();
    // Changing a single key character changes the stamp.
    other[7] = '2';
    EXPECT_FALSE(ReplyStampOk(r, other));
}

TEST(SvcStamp, ParameterTexts) {
    struct Case {
        uint32_t value;
        size_t length;
        uint8_t bytes[4];
    };
    const Case cases[] = {
        {0, 0, {0, 0, 0, 0}},       {1, 1, {1, 0, 0, 0}},       {255, 1, {255, 0, 0, 0}},
        {256, 0, {0, 0, 0, 0}},     {0x0102, 2, {2, 1, 0, 0}},  {0x01000001, 1, {1, 0, 0, 0}},
        {0x04030201, 4, {1, 2, 3, 4}},
    };
    for (const auto& c : cases) {
        uint8_t out[4] = {9, 9, 9, 9};
        // The buffer starts as 9s so the test sees that all four bytes are overwritten, not just
        // the counted ones.
        EXPECT_EQ(ParamText(c.value, out), c.length) << c.value;
        EXPECT_EQ(std::memcmp(out, c.bytes, 4), 0) << c.value;
    }
}

TEST(SvcDervanCore, CardListParser) {
    std::string error;
    // The count line is taken as given rather than derived from the card lines, "0x18" is read as
    // hex, and the short card line leaves versionB[0] at 1.
    auto set = tkx::dervan::ParseCardList(
        "# two cards, reported as three\n"
        "count 3\n"
        "card 1 0x18 24 1 2 3 4 1 0 0 0\n"
        "card 7 20 21\n",
        &error);
    ASSERT_TRUE(set) << error;
    EXPECT_EQ(set->count, 3);
    ASSERT_EQ(set->cards.size(), 2u);
    EXPECT_EQ(set->cards[0].physicalNo, 1);
    EXPECT_EQ(set->cards[0].firmwareType, 24);
    EXPECT_EQ(set->cards[0].versionA[3], 4u);
    EXPECT_EQ(set->cards[1].physicalType, 21);
    EXPECT_EQ(set->cards[1].versionB[0], 1u);
    EXPECT_EQ(set->physicalCount, 3);

    // Rejected inputs: too few fields, a value above 255, a negative count, unknown keywords, a
    // partial field group, an extra count argument, and "0x" with no digits.
    for (const char* bad : {"card 1 2", "card 256 20 20", "count -1", "cards 1 2 3", "hex 00", "card 1 2 3 4 5",
                            "count 1 2", "card 0x 20 20"}) {
        EXPECT_FALSE(tkx::dervan::ParseCardList(bad, &error)) << bad;
    }
    // Each line yields one fault and trailing comments are dropped; result needs one value, hex
    // allowed, and stale takes none.
    auto faults = tkx::dervan::ParseFaults("stale\nresult 0x10\nsplit # comment\n", &error);
    ASSERT_TRUE(faults) << error;
    ASSERT_EQ(faults->size(), 3u);
    EXPECT_EQ((*faults)[1].value, 16);
    EXPECT_FALSE(tkx::dervan::ParseFaults("result", &error));
    EXPECT_FALSE(tkx::dervan::ParseFaults("stale 3", &error));
}

TEST(SvcDervanCore, RequestWithoutTheKeyIsNotAnswered) {
    tkx::dervan::Core core(DefaultStampKey());
    Message m = CardRequest(1, 1);
    EXPECT_TRUE(core.Handle(m).reply);
    // Flipping one stamp byte makes the core give no reply and set resetBefore.
    m[kReqStamp] ^= 1;
    auto a = core.Handle(m);
    EXPECT_FALSE(a.reply);
    EXPECT_TRUE(a.resetBefore);
}

TEST(SvcRegistryText, LookupIgnoresCaseAndMalformedLines) {
    const char* text =
        "garbage before any key\n"
        "[software\\wow6432node\\dervanserver]\r\n"
        "no equals sign\n"
        "serviceport= 24000 \n"
        "[Other]\n"
        "ServicePort=1\n";
    std::string value;
    bool key = false;
    // Section and value names match regardless of case, the CRLF line still matches, and lines
    // before any section or without '=' are skipped.
    EXPECT_TRUE(tkx::platform::RegLookup(text, "SOFTWARE\\WOW6432Node\\DervanServer", "ServicePort", &value, &key));
    // The value is returned untrimmed, spaces kept, and the later [Other] section does not
    // override it.
    EXPECT_EQ(value, " 24000 ");
    EXPECT_FALSE(tkx::platform::RegLookup(text, "SOFTWARE\\Missing", "ServicePort", &value, &key));
    // A missing section returns false and leaves the key flag false.
    EXPECT_FALSE(key);
}

}  // namespace
