// The stand-in service learns the cards of the virtual card host through the
// driver-package client, at its start and again at an attach when the card
// set has changed.
#include <gtest/gtest.h>

#include <memory>

#include "host.h"
#include "service_fixture.h"
#include "tkx/morvish.h"

using namespace tkx::test;
using tkx::sim::CardSpec;
using tkx::sim::Host;
using tkx::sim::Model;

namespace {

class SvcIdentify : public ServiceTest {
protected:
    void TearDown() override {
        VSC_Exit();
        ServiceTest::TearDown();
        if (host_) host_->Stop();
    }
    void Serve(std::vector<CardSpec> cards) {
        if (host_) host_->Stop();
        host_ = std::make_unique<Host>(std::move(cards));
        ASSERT_TRUE(host_->Start());
    }
    std::vector<CardInfo> Cards(int32_t* count) {
        std::vector<CardInfo> out;
        EXPECT_EQ(VSC_ReadCardCount(count), 0);
        for (int32_t i = 1; i <= *count; ++i) {
            CardInfo info{};
            EXPECT_EQ(VSC_ReadCardInfo(i, &info), 0);
            out.push_back(info);
        }
        return out;
    }
    std::unique_ptr<Host> host_;
};

TEST_F(SvcIdentify, CardsAsTheDriverPackageClientNumbersThem) {
    CardSpec b = CardSpec::OfModel(Model::TKXB, 0);
    b.versionA = {3, 1, 4, 1};
    Serve({CardSpec::OfModel(Model::TKXA, 1), b, CardSpec::OfModel(Model::TKXE, 2)});
    ASSERT_EQ(VSC_Initialize(), 0);
    int32_t count = 0;
    auto cards = Cards(&count);
    ASSERT_EQ(count, 3);
    ASSERT_EQ(cards.size(), 3u);
    // Sorted by dial: card 1 is the TKXB at dial 0.
    EXPECT_EQ(cards[0].physicalNo, 0);
    EXPECT_EQ(cards[0].firmwareType, 24);
    EXPECT_EQ(cards[0].physicalType, 24);
    EXPECT_EQ(cards[0].versionA[0], 3u);
    EXPECT_EQ(cards[0].versionA[3], 1u);
    EXPECT_EQ(cards[1].physicalNo, 1);
    EXPECT_EQ(cards[1].firmwareType, 20);
    EXPECT_EQ(cards[2].physicalNo, 2);
    EXPECT_EQ(cards[2].firmwareType, 22);
    int32_t physical = 0;
    EXPECT_EQ(VSC_ReadPhysicalCardCount(&physical), 0);
    EXPECT_EQ(physical, 3);
    CardInfo info{};
    EXPECT_EQ(VSC_ReadPhysicalCardInfo(2, &info), 0);
    EXPECT_EQ(info.physicalNo, 1);
}

TEST_F(SvcIdentify, EachAttachLearnsTheCardsAgainAndAFailureKeepsTheLast) {
    // No card host at first: identification fails, no cards are known.
    ASSERT_EQ(VSC_Initialize(), 0);
    int32_t count = -1;
    EXPECT_EQ(VSC_ReadCardCount(&count), 0);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(VSC_Exit(), 0);

    Serve({CardSpec::OfModel(Model::TKXA, 0)});
    ASSERT_EQ(VSC_Initialize(), 0);
    Cards(&count);
    EXPECT_EQ(count, 1);
    EXPECT_EQ(VSC_Exit(), 0);

    // A restarted host with other cards is seen by the next attach.
    Serve({CardSpec::OfModel(Model::TKXC, 0), CardSpec::OfModel(Model::TKXD, 1)});
    ASSERT_EQ(VSC_Initialize(), 0);
    auto cards = Cards(&count);
    ASSERT_EQ(count, 2);
    EXPECT_EQ(cards[0].firmwareType, 52);
    EXPECT_EQ(cards[1].firmwareType, 56);
    EXPECT_EQ(VSC_Exit(), 0);

    // The host is gone: the service answers with what it last knew.
    host_->Stop();
    ASSERT_EQ(VSC_Initialize(), 0);
    Cards(&count);
    EXPECT_EQ(count, 2);
}

}  // namespace

namespace {

TEST_F(SvcIdentify, AnAttachIdentifiesAgainOnlyWhenTheCardSetChanged) {
    Serve({CardSpec::OfModel(Model::TKXA, 0)});
    ASSERT_EQ(VSC_Initialize(), 0);
    int32_t count = 0;
    Cards(&count);
    EXPECT_EQ(count, 1);
    const size_t opens = host_->Requests(tkx::sim::kIoOpen).size();
    EXPECT_GT(opens, 0u);
    EXPECT_EQ(VSC_Exit(), 0);

    // The same cards: the attach is answered from what the service knows.
    ASSERT_EQ(VSC_Initialize(), 0);
    Cards(&count);
    EXPECT_EQ(count, 1);
    EXPECT_EQ(host_->Requests(tkx::sim::kIoOpen).size(), opens);
    EXPECT_EQ(VSC_Exit(), 0);

    // Another card set (the host publishes a new generation): identified again.
    Serve({CardSpec::OfModel(Model::TKXA, 0), CardSpec::OfModel(Model::TKXE, 1)});
    ASSERT_EQ(VSC_Initialize(), 0);
    Cards(&count);
    EXPECT_EQ(count, 2);
    EXPECT_GT(host_->Requests(tkx::sim::kIoOpen).size(), 0u);
}

}  // namespace
