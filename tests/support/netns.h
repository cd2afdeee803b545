#pragma once

// Two network namespaces joined by a veth pair, made by a test that needs
// real broadcasts between two controllers, and removed with it (also after a
// failure). Needs root; ok() is false (with the reason in error()) otherwise.
// A live capture with tshark on one side checks the frames on the wire.

#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "support/process_runner.h"
#include "support/wireshark.h"

namespace klxtest {

class NetnsPair {
public:
    NetnsPair();
    ~NetnsPair();
    NetnsPair(const NetnsPair&) = delete;
    NetnsPair& operator=(const NetnsPair&) = delete;

    bool ok() const { return ok_; }
    const std::string& error() const { return error_; }

    // Side 0 or 1: namespace name, its end of the veth pair, its IPv4 address (a /24).
    const std::string& ns(int side) const { return ns_[side]; }
    const std::string& iface(int side) const { return iface_[side]; }
    const std::string& address(int side) const { return address_[side]; }

    // Runs fn on a thread that has entered the namespace of `side`: sockets
    // made there belong to it and can be used from any thread afterwards.
    // false when the namespace cannot be entered.
    bool run_in(int side, const std::function<void()>& fn) const;

    // Starts `program` inside the namespace (ip netns exec keeps the pid).
    bool start(Process& proc, int side, const std::string& program, const std::vector<std::string>& args,
               const std::filesystem::path& cwd,
               const std::vector<std::pair<std::string, std::string>>& env = {}) const;

private:
    bool ip(const std::vector<std::string>& args);

    bool ok_ = false;
    std::string error_;
    std::string ns_[2], iface_[2], address_[2];
    bool created_[2] = {false, false};
};

// The path of iproute2's `ip`, empty when missing.
std::string netns_ip_path();

// Runs `ip` with args to its end (bounded); its exit status (-1 when it could
// not run) and, when out is given, its output and errors.
int netns_ip_run(const std::vector<std::string>& args, std::string* out = nullptr);

// Runs fn on a thread that has entered the named namespace; false when it
// cannot be entered.
bool netns_run_in(const std::string& ns, const std::function<void()>& fn);

// tshark capturing BACnet/IP (UDP 47808) on one side's interface into a file.
class NetnsCapture {
public:
    // Starts the capture and waits until tshark listens. false on failure.
    bool start(const NetnsPair& pair, int side, const std::filesystem::path& file);
    // Ends the capture (SIGINT) and waits for the file to be complete.
    void stop();
    // Every captured frame: not malformed, no expert error; decode = tshark -V.
    klx::test::WiresharkReport check() const;
    ~NetnsCapture() { stop(); }

private:
    Process proc_;
    std::filesystem::path file_;
    bool running_ = false;
};

}  // namespace klxtest
