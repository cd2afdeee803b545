// Site benchmark, run by hand as root (it is no test): builds the default site
// from the build it belongs to and reports discovery time, Read-Property
// latency and rate over BACnet/IP and across 1 and 2 routers, and the idle CPU
// and resident memory of the controllers.
//
//   site_bench [reads]        (default 300 reads per path)

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <numeric>
#include <string>

#include "site/site.h"

namespace {

using namespace klxsite;
using Clock = std::chrono::steady_clock;

// Per-path results that measure() fills in and report() prints.
struct Figures {
    // Only answered requests land here, so a lost request adds to lost and not to the percentiles.
    std::vector<double> ms;   // latency of each answered request
    int lost = 0;
    double seconds = 0;       // wall time of the whole run
};

// Takes the figures by value, so the sort below leaves the caller's copy untouched.
void report(const char* what, Figures f)
{
    if (f.ms.empty()) {
        std::printf("%-34s no answer (%d lost)\n", what, f.lost);
        return;
    }
    // Sorting lets a percentile be read straight off by index.
    std::sort(f.ms.begin(), f.ms.end());
    // Nearest-rank by truncation: with 300 answers, p99 is index 0.99 × 299 = 296.01, so 296, and
    // p50 is index 149.
    const auto at = [&](double q) { return f.ms[static_cast<std::size_t>(q * static_cast<double>(f.ms.size() - 1))]; };
    // The rate divides answered reads by the whole wall time, so the waits of lost requests lower
    // it.
    std::printf("%-34s %6.0f reads/s  latency p50 %6.2f ms  p99 %6.2f ms  max %6.2f ms  (%zu answered, %d lost)\n",
                what, static_cast<double>(f.ms.size()) / f.seconds, at(0.5), at(0.99), f.ms.back(), f.ms.size(), f.lost);
}

// One request outstanding at a time; `once` sends one and says whether it was answered.
Figures measure(int count, const std::function<bool()>& once)
{
    // The next request is sent only after the last one was answered or timed out, so each latency
    // is one full round trip.
    Figures f;
    const auto begin = Clock::now();
    for (int i = 0; i < count; ++i) {
        const auto t0 = Clock::now();
        if (once())
            f.ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        else
            ++f.lost;
    }
    f.seconds = std::chrono::duration<double>(Clock::now() - begin).count();
    return f;
}

}  // namespace

// Builds the site, waits for start-up traffic to end, registers the client and then measures
// discovery, idle cost and the three read paths in turn, always in this order.
int main(int argc, char** argv)
{
    // A non-numeric or zero argument gives 0 from atoi and is raised to 1 read.
    const int reads = argc > 1 ? std::max(1, std::atoi(argv[1])) : 300;
    const auto begin = Clock::now();
    Site site;
    if (!site.build()) {
        std::fprintf(stderr, "site: %s\n", site.error().c_str());
        // Exits with 0 when the site was skipped for lack of root, so an unprivileged run does not
        // count as a failure.
        return site.skipped() ? 0 : 1;
    }
    std::printf("binary %s\nsite up (50 controllers, 2 trunks x 3 masters) in %.1f s\n", klxtest::klx714_path().c_str(),
                std::chrono::duration<double>(Clock::now() - begin).count());
    WireCounter wire;
    SiteClient client;
    const Endpoint bbmd = endpoint(site.bbmd(site.layout().client_bbmd).address);
    // The client socket is bound to 47809, one above the BACnet port.
    if (!wire.start(site.core_ns(), site.host_ports(), site.bridges()) || !client.open(site.client_ns(), kBacnetPort + 1)) {
        std::fprintf(stderr, "cannot tap the subnets or open the client\n");
        return 1;
    }
    const auto quiet_from = Clock::now();
    // The result is ignored: the benchmark goes on even if the wire did not go quiet within 300 s.
    wait_quiet(wire, 300s);
    std::printf("start-up announcements over after %.1f s more\n",
                std::chrono::duration<double>(Clock::now() - quiet_from).count());
    bool registered = false;
    // Up to five attempts of three seconds each, with a time-to-live of 600 s.
    for (int i = 0; i < 5 && !registered; ++i) registered = client.register_with(bbmd, 600);
    if (!registered) {
        std::fprintf(stderr, "the client cannot register\n");
        return 1;
    }

    // Discovery: from the global Who-Is to the 56th I-Am.
    std::vector<double> discovery;
    // 56 devices with the default layout: 5 subnets × 10 controllers plus 2 trunks × 3 simulated
    // masters.
    for (int round = 0; round < 5; ++round) {
        // Drops late I-Ams of the previous round so they are not counted in this one.
        client.drain();
        const auto t0 = Clock::now();
        const auto found = client.who_is(bbmd, 30s, [](const auto& f) { return f.size() >= 56; });
        discovery.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        if (found.size() < 56) std::printf("discovery round %d found only %zu\n", round, found.size());
        // Each round starts only once the previous round's answers have stopped crossing the wire.
        wait_quiet(wire, 30s);
    }
    std::sort(discovery.begin(), discovery.end());
    // With five rounds the median is sorted index 5 / 2 = 2.
    std::printf("discovery of 56 devices: min %.0f ms  median %.0f ms  max %.0f ms\n", discovery.front(),
                discovery[discovery.size() / 2], discovery.back());

    // Idle: CPU over 10 s and resident memory of every controller.
    std::vector<double> cpu0;
    // cpu0 follows the order of controllers(), which the loop below relies on when it indexes
    // cpu0[i].
    for (auto& c : site.controllers()) cpu0.push_back(process_cpu_seconds(c.proc->pid()));
    const auto idle_begin = Clock::now();
    std::this_thread::sleep_for(10s);
    // The elapsed time is measured rather than taken as 10 s, so a late wake-up does not inflate
    // the percentages.
    const double idle_s = std::chrono::duration<double>(Clock::now() - idle_begin).count();
    std::vector<double> cpu;
    std::vector<long> rss;
    for (std::size_t i = 0; i < site.controllers().size(); ++i) {
        const pid_t pid = site.controllers()[i].proc->pid();
        // Percent of one core: 0.05 CPU seconds over 10 s of wall time gives 0.5 %.
        cpu.push_back(100.0 * (process_cpu_seconds(pid) - cpu0[i]) / idle_s);
        rss.push_back(process_rss_kb(pid));
    }
    std::printf("idle CPU per controller: mean %.2f %%  max %.2f %%  (all 50: %.1f %% of one core)\n",
                std::accumulate(cpu.begin(), cpu.end(), 0.0) / static_cast<double>(cpu.size()),
                *std::max_element(cpu.begin(), cpu.end()), std::accumulate(cpu.begin(), cpu.end(), 0.0));
    std::printf("RSS per controller: mean %ld kB  max %ld kB\n",
                std::accumulate(rss.begin(), rss.end(), 0L) / static_cast<long>(rss.size()),
                *std::max_element(rss.begin(), rss.end()));

    // Read-Property of the object-identifier, one request outstanding.
    client.drain();
    const auto& far = site.controller(site.layout().subnets - 1, site.layout().per_subnet - 1);
    report("BACnet/IP, across the IP router", measure(reads, [&] { return client.read_id(endpoint(far.address), far.instance); }));

    auto& trunk_a = site.trunks()[0];
    auto& trunk_b = site.trunks()[1];
    const auto& router_a = site.controllers()[trunk_a.controller];
    const auto& router_b = site.controllers()[trunk_b.controller];
    const std::uint8_t mac_a = site.layout().stations[0], mac_b = site.layout().stations[1];
    // The request goes to the trunk controller's IP address with dnet set to its MS/TP network and
    // dadr set to the station, so that controller routes it onto trunk A.
    report("1 router: client -> MS/TP station", measure(reads, [&] {
               return client.read_id(endpoint(router_a.address), site.station_instance(0, mac_a), router_a.mstp_net, {mac_a});
           }));

    // 2 routers: a master on trunk A reads a master on trunk B through both controllers.
    const std::uint32_t target = site.station_instance(1, mac_b);
    std::uint8_t invoke = 0;
    // Capped at 100 requests; invoke is a uint8_t and wraps after 255.
    report("2 routers: MS/TP A -> IP -> MS/TP B", measure(std::min(reads, 100), [&] {
               ++invoke;
               // Only frames logged after this point are searched, so an ACK to an earlier request
               // cannot match.
               const std::size_t from = trunk_a.bus->log().size();
               // Sent as master 10 to the controller's MAC 3, addressed to network B and station
               // 11, with expecting-reply set.
               trunk_a.bus->queue_data(mac_a, kControllerMac, read_id_npdu(target, invoke, router_b.mstp_net, {mac_b}), true);
               const Bytes ack = read_id_ack(target, invoke);
               return trunk_a.bus->wait_frame(
                          [&](const klxtest::MstpFrame& f) {
                              // The data is compared at its tail because the routed reply carries
                              // an NPDU header of its own in front of the ACK.
                              return f.src == kControllerMac && f.dest == mac_a &&
                                     f.data.size() >= ack.size() &&
                                     std::equal(ack.begin(), ack.end(), f.data.end() - static_cast<long>(ack.size()));
                          },
                          from, 3s) >= 0;
           }));

    // Messages dropped on full queues, by queue, over the whole run.
    std::map<std::string, std::pair<int, int>> full;   // message -> (controllers, times)
    for (const auto& c : site.controllers()) {
        const std::string out = c.proc->output();
        std::map<std::string, int> here;
        // Each entry runs from the message start up to and including "FULL", so different queues
        // count as different keys.
        for (std::size_t at = out.find("Non posso inserire"); at != std::string::npos; at = out.find("Non posso inserire", at + 1))
            ++here[out.substr(at, out.find("FULL", at) + 4 - at)];
        // first counts each controller once per message, while second adds up all its occurrences.
        for (const auto& [text, n] : here) {
            ++full[text].first;
            full[text].second += n;
        }
    }
    for (const auto& [text, n] : full) std::printf("\"%s\": %d controllers, %d times\n", text.c_str(), n.first, n.second);
    const auto bad = site.stop_all();
    std::printf("stopped: %zu of 50 did not exit cleanly\n", bad.size());
    // Exits with 1 if any controller did not exit with status 0.
    return bad.empty() ? 0 : 1;
}
