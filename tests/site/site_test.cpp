// A building site: 5 subnets of 10 controllers joined by BBMDs, two MS/TP
// trunks with 3 masters each, and a workstation registered as a foreign
// device. One site serves every test, in the order written; it is built once
// because starting 50 controllers is the expensive part.

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <set>

#include "site/site.h"
#include "support/wireshark.h"

namespace {

using namespace klxsite;
using Clock = std::chrono::steady_clock;

// The client uses a port other than the BACnet port, so a controller's I-Am sent back to the
// requester's port stays on its own subnet; the datagram-counting test depends on this split.
constexpr std::uint16_t kClientPort = kBacnetPort + 1;   // see the accounting test
// Registration lifetime passed on every foreign-device registration with the client's BBMD.
constexpr std::uint16_t kTtl = 600;

class SiteTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // Covers the whole build, settle and registration, printed at the end so a slow start
        // shows in the log.
        const auto begin = Clock::now();
        site_ = new Site;
        // A failed build leaves built_ false and problem_ empty; each test's SetUp then skips or
        // fails with the site's own error, and wire_ and client_ stay null.
        if (!site_->build()) return;
        wire_ = new WireCounter;
        client_ = new SiteClient;
        // The steps run in order and stop at the first failure, whose reason stays in problem_;
        // registration comes last so the Who-Is broadcasts at start are over first.
        if (!wire_->start(site_->core_ns(), site_->host_ports(), site_->bridges()))
            problem_ = "cannot tap the subnets";
        else if (!client_->open(site_->client_ns(), kClientPort))
            problem_ = "cannot open the client's socket";
        else if (!settle())
            problem_ = "the site does not quiet down after start";
        else if (!register_client())
            problem_ = "the client cannot register with its BBMD";
        built_ = problem_.empty();
        std::printf("site up in %.1f s\n", std::chrono::duration<double>(Clock::now() - begin).count());
    }
    static void TearDownTestSuite()
    {
        // Controllers are stopped only when the site came fully up; each name returned by stop_all
        // becomes a failure of the suite.
        if (site_ != nullptr && built_) {
            for (const auto& bad : site_->stop_all()) ADD_FAILURE() << "controller did not stop cleanly: " << bad;
        }
        delete client_;
        delete wire_;
        delete site_;
        client_ = nullptr;
        wire_ = nullptr;
        site_ = nullptr;
    }
    void SetUp() override
    {
        // A site that could not be built in this environment skips each test instead of failing
        // it.
        if (site_->skipped()) GTEST_SKIP() << site_->error();
        ASSERT_TRUE(built_) << site_->error() << problem_;
    }

    static bool register_client()
    {
        // Registration travels over UDP to a busy site, so it gets up to five tries before the
        // suite gives up.
        for (int attempt = 0; attempt < 5; ++attempt)
            if (client_->register_with(client_bbmd(), kTtl)) return true;
        return false;
    }

    // The BBMD of the subnet named by the layout as the client's; every discovery and registration
    // goes through it.
    static Endpoint client_bbmd() { return endpoint(site_->bbmd(site_->layout().client_bbmd).address); }

    static bool settle(std::chrono::seconds deadline = 120s, std::vector<WireCounter::Datagram>* kept = nullptr)
    {
        // Waits until the tap sees no traffic; the lambda also lets wait_quiet ask the site about
        // trunk traffic since a time point. When kept is given, the datagrams seen while waiting
        // are stored there.
        return wait_quiet(*wire_, deadline, kept, [](Clock::time_point t) { return site_->trunk_data_since(t); });
    }

    // Every device the global Who-Is must find: instance -> (router network or 0, MS/TP MAC).
    static std::map<std::uint32_t, std::pair<std::uint16_t, std::uint8_t>> expected_devices()
    {
        std::map<std::uint32_t, std::pair<std::uint16_t, std::uint8_t>> all;
        // Controllers answer directly, so they expect no router network and no MAC.
        for (const auto& c : site_->controllers()) all[c.instance] = {0, 0};
        // Each trunk's stations are reached through the MS/TP network of the controller that owns
        // the trunk; two devices sharing an instance would merge into one key, and the 56 check in
        // the discovery test would catch that.
        for (int t = 0; t < static_cast<int>(site_->trunks().size()); ++t)
            for (const std::uint8_t mac : site_->layout().stations)
                all[site_->station_instance(t, mac)] = {site_->controllers()[site_->trunks()[t].controller].mstp_net, mac};
        return all;
    }

    // Discovery through the client's BBMD, listening a while past the last
    // expected answer so that duplicates show.
    static std::vector<SiteClient::IAm> discover(std::size_t expected, double* seconds = nullptr)
    {
        // Drops stale datagrams first so that earlier answers are not counted in this discovery.
        client_->drain();
        const auto begin = Clock::now();
        // Stops as soon as as many I-Am have arrived as are expected, and no later than 60 s.
        auto found = client_->who_is(client_bbmd(), 60s, [&](const auto& f) { return f.size() >= expected; });
        if (seconds) *seconds = std::chrono::duration<double>(Clock::now() - begin).count();
        // The extra 3 s of listening catches a second answer from the same device, which
        // expect_each_found_once then reports.
        for (const auto& late : client_->listen(3s)) found.push_back(late);
        return found;
    }

    // Reads a device's object-identifier, a few attempts (UDP, busy site).
    static bool read_with_retries(const Endpoint& to, std::uint32_t instance, std::optional<std::uint16_t> dnet = {},
                                  const Bytes& dadr = {})
    {
        for (int attempt = 0; attempt < 5; ++attempt)
            if (client_->read_id(to, instance, dnet, dadr, 2s)) return true;
        return false;
    }

    static void expect_each_found_once(const std::vector<SiteClient::IAm>& found,
                                       const std::map<std::uint32_t, std::pair<std::uint16_t, std::uint8_t>>& expected)
    {
        // Counts by instance so duplicates can be checked after the loop; an I-Am with an unknown
        // instance is counted too, but fails at once.
        std::map<std::uint32_t, int> count;
        for (const auto& i : found) {
            ++count[i.instance];
            const auto it = expected.find(i.instance);
            if (it == expected.end()) {
                ADD_FAILURE() << "unexpected I-Am from " << i.instance;
                continue;
            }
            // A station must name its router's MS/TP network as source network and its one-byte
            // MAC as source address; a controller must have no source network.
            if (it->second.first != 0) {
                EXPECT_EQ(i.snet, it->second.first) << i.instance;
                EXPECT_EQ(i.sadr, Bytes{it->second.second}) << i.instance;
            } else {
                EXPECT_FALSE(i.snet) << i.instance;
            }
        }
        // count[instance] is 0 for a device that never answered, so a missing device fails here as
        // surely as a duplicate.
        for (const auto& [instance, where] : expected) EXPECT_EQ(count[instance], 1) << "device " << instance;
    }

    // Shared by every test in the suite; built once in SetUpTestSuite and freed in
    // TearDownTestSuite.
    static inline Site* site_ = nullptr;
    static inline WireCounter* wire_ = nullptr;
    static inline SiteClient* client_ = nullptr;
    static inline bool built_ = false;
    static inline std::string problem_;
};

TEST_F(SiteTest, GlobalWhoIsFromTheForeignDeviceFindsEveryDeviceOnce)
{
    // Settles first so that traffic from the previous test is not mistaken for answers.
    ASSERT_TRUE(settle());
    const auto expected = expected_devices();
    // 5 subnets of 10 controllers give 50, plus 2 trunks of 3 stations give 6: 56.
    ASSERT_EQ(expected.size(), 56u);
    double seconds = 0;
    const auto found = discover(expected.size(), &seconds);
    std::printf("discovery: %zu I-Am in %.2f s\n", found.size(), seconds);
    expect_each_found_once(found, expected);
    // Controllers answer from their own address.
    std::map<std::uint32_t, std::string> address;
    for (const auto& c : site_->controllers()) address[c.instance] = c.address;
    for (const auto& i : found) {
        // Only direct answers have a single sending address to check; routed answers come from
        // their router.
        if (!i.snet) {
            EXPECT_EQ(i.from, endpoint(address[i.instance])) << i.instance;
        }
    }
}

TEST_F(SiteTest, ReadsReachADeviceOnEverySubnetAndEveryMstpStation)
{
    for (int s = 0; s < site_->layout().subnets; ++s) {
        // The last controller of each subnet, index per_subnet - 1.
        const auto& c = site_->controller(s, site_->layout().per_subnet - 1);
        EXPECT_TRUE(read_with_retries(endpoint(c.address), c.instance)) << c.address;
    }
    for (int t = 0; t < static_cast<int>(site_->trunks().size()); ++t) {
        // Stations are read through their router's address, with its MS/TP network as destination
        // network and the station's MAC as destination address.
        const auto& router = site_->controllers()[site_->trunks()[t].controller];
        for (const std::uint8_t mac : site_->layout().stations)
            EXPECT_TRUE(read_with_retries(endpoint(router.address), site_->station_instance(t, mac), router.mstp_net,
                                          {mac}))
                << "station " << int(mac) << " behind " << router.address;
    }
}

// With the client on a port of its own, a controller's first I-Am (sent to
// the requester's port on the local broadcast) stays on its subnet; the
// second goes to the BACnet port and is what the BBMDs forward.
TEST_F(SiteTest, DatagramsOfOneGlobalWhoIsAreWhatBbmdForwardingRequires)
{
    ASSERT_TRUE(settle());
    const int subnets = site_->layout().subnets;
    const int home = site_->layout().client_bbmd;
    // Counts are per subnet; the extra slot at index subnets stands for the client's own link.
    std::vector<int> who_is(subnets + 1, 0), i_am(subnets + 1, 0);
    // With 5 subnets the client's subnet sees 1 + 1 + 4 = 6 Who-Is, each other subnet 2, the
    // client's link 1.
    who_is[home] = 1 + 1 + (subnets - 1);   // the request in, the local broadcast, one per peer BBMD
    for (int s = 0; s < subnets; ++s)
        if (s != home) who_is[s] = 2;       // from the client's BBMD, re-broadcast
    who_is[subnets] = 1;                    // the request leaving the client
    const auto answer = [&](int subnet, int broadcasts) {
        // Worked through: a controller on the client's subnet adds 2 + 4 + 1 = 7 there and 2 on
        // each other subnet; a controller elsewhere adds 6 on its own subnet, 3 on the client's
        // and 2 on the rest. The client's link gets 1 per answer.
        i_am[subnet] += broadcasts + (subnets - 1) + (subnet == home);
        for (int s = 0; s < subnets; ++s)
            if (s != subnet) i_am[s] += 2 + (s == home);
        i_am[subnets] += 1;
    };
    // A controller answers with two broadcasts; the loop below gives stations one each, counted on
    // their router's subnet.
    for (const auto& c : site_->controllers()) answer(c.subnet, 2);
    for (const auto& t : site_->trunks())
        for (std::size_t k = 0; k < site_->layout().stations.size(); ++k) answer(site_->controllers()[t.controller].subnet, 1);

    client_->drain();
    // Discards what the tap already holds, and the drop count is remembered, so only this Who-Is
    // is counted.
    wire_->take();
    const unsigned lost_before = wire_->drops();
    const auto found = client_->who_is(client_bbmd(), 60s, [](const auto& f) { return f.size() >= 56; });
    ASSERT_EQ(found.size(), 56u);
    std::vector<WireCounter::Datagram> seen;
    // The datagrams of the whole exchange are gathered while waiting for the site to go quiet.
    ASSERT_TRUE(settle(30s, &seen));
    ASSERT_EQ(wire_->drops(), lost_before) << "the tap lost frames: the counts below would be short";
    std::vector<int> seen_who_is(subnets + 1, 0), seen_i_am(subnets + 1, 0);
    std::vector<klx::test::Frame> sample;
    std::set<Bytes> distinct;
    for (const auto& d : seen) {
        const Carries k = datagram_carries(d);
        if (k == Carries::WhoIs) ++seen_who_is[d.subnet];
        if (k == Carries::IAm) ++seen_i_am[d.subnet];
        // Keeps one copy of each distinct BACnet payload for the optional Wireshark decode check.
        if (k != Carries::Other && distinct.insert(d.bvlc).second) sample.push_back(d.bvlc);
    }
    for (int s = 0; s <= subnets; ++s)
        std::printf("subnet %d: Who-Is %d (expected %d), I-Am %d (expected %d)\n", s, seen_who_is[s], who_is[s],
                    seen_i_am[s], i_am[s]);
    // Compared per subnet, so a count that is off by one points at the subnet that got it wrong.
    EXPECT_EQ(seen_who_is, who_is);
    EXPECT_EQ(seen_i_am, i_am);
    if (klx::test::wireshark_available()) {
        const auto report = klx::test::wireshark_check_bip(sample);
        EXPECT_TRUE(report.ok) << report.problems;
    }
}

TEST_F(SiteTest, ABbmdKilledAndRestartedLeavesTheRestWorkingAndDiscoveryRecovers)
{
    const int home = site_->layout().client_bbmd;
    auto& bbmd = site_->bbmd(home);
    // The client's own BBMD is killed; this test checks that unicast still works without it.
    site_->kill(bbmd);
    // Unicast needs no BBMD: the other subnets, the BBMD's own subnet and the trunks still answer.
    for (int s = 0; s < site_->layout().subnets; ++s) {
        // Controller index 2 on each subnet, one of which may be on the dead BBMD's subnet.
        const auto& c = site_->controller(s, 2);
        EXPECT_TRUE(read_with_retries(endpoint(c.address), c.instance)) << c.address;
    }
    const auto& router = site_->controllers()[site_->trunks()[0].controller];
    EXPECT_TRUE(read_with_retries(endpoint(router.address), site_->station_instance(0, site_->layout().stations[0]),
                                  router.mstp_net, {site_->layout().stations[0]}));

    // Restarted with an empty table, so the client's earlier registration is gone.
    ASSERT_TRUE(site_->start(bbmd)) << site_->error();
    // A fresh foreign-device table: the client's broadcasts are refused until it registers again.
    client_->send(client_bbmd(), {0x81, 0x09, 0x00, 0x0C, 0x01, 0x20, 0xFF, 0xFF, 0x00, 0xFF, 0x10, 0x08});
    bool refused = false;
    // Polls in 500 ms steps for up to 5 s for the BBMD's refusal; datagrams from elsewhere are
    // ignored.
    for (const auto until = Clock::now() + 5s; !refused && Clock::now() < until;) {
        Endpoint from;
        const auto d = client_->receive(500ms, &from);
        refused = d && from == client_bbmd() && *d == Bytes{0x81, 0x00, 0x00, 0x06, 0x00, 0x60};
    }
    EXPECT_TRUE(refused);
    // Only after registering again may discovery go through the BBMD.
    ASSERT_TRUE(register_client());
    ASSERT_TRUE(settle());
    const auto expected = expected_devices();
    expect_each_found_once(discover(expected.size()), expected);
}

// A power return: every controller starts at once and sends its Who-Is at the
// same moment; all of them must come through it answering.
TEST_F(SiteTest, WhoIsStormFromEveryControllerLeavesEveryoneAnswering)
{
    // Every controller is stopped first so that all of them can be started together.
    for (auto& c : site_->controllers()) site_->kill(c);
    // Clears the tap so that only the startup traffic is gathered.
    wire_->take();
    // All are launched before any is waited on, so their startup Who-Is broadcasts overlap.
    for (auto& c : site_->controllers()) ASSERT_TRUE(site_->launch(c)) << site_->error();
    for (auto& c : site_->controllers()) ASSERT_TRUE(site_->ready(c)) << site_->error();
    // Traffic gathered during startup; the settle wait then keeps its own datagrams in the same
    // vector.
    std::vector<WireCounter::Datagram> storm = wire_->take();
    ASSERT_TRUE(settle(120s, &storm));
    std::set<std::uint32_t> asked;
    // Its own broadcast, or a BBMD's copy of it with the controller as origin.
    for (const auto& d : storm) {
        if (datagram_carries(d) != Carries::WhoIs) continue;
        // A controller's own broadcast is credited to its sending address.
        if (d.bvlc[1] == 0x0B) asked.insert(d.from.address);
        // A BBMD's copy carries the originating address in bytes 4..7, read as big-endian, so a
        // controller whose own broadcast the tap missed still counts.
        if (d.bvlc[1] == 0x04) asked.insert(std::uint32_t(d.bvlc[4]) << 24 | d.bvlc[5] << 16 | d.bvlc[6] << 8 | d.bvlc[7]);
    }
    std::size_t full = 0;
    for (const auto& c : site_->controllers()) {
        EXPECT_TRUE(asked.count(endpoint(c.address).address)) << c.address << " sent no Who-Is";
        EXPECT_TRUE(site_->running(c)) << c.address;
        EXPECT_TRUE(read_with_retries(endpoint(c.address), c.instance)) << c.address;
        // Counts controllers whose output shows that marker; the number is printed, not asserted.
        if (c.proc->output().find("causa FULL") != std::string::npos) ++full;
    }
    std::printf("storm: %zu datagrams (tap lost %u frames); %zu controllers dropped messages on a full queue\n",
                storm.size(), wire_->drops(), full);
    // The client registers again before the closing discovery.
    ASSERT_TRUE(register_client());
    const auto expected = expected_devices();
    expect_each_found_once(discover(expected.size()), expected);
}

}  // namespace
