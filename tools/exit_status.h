#pragma once

// The exit status of the command-line clients (bacnet, klxctl): one table, so
// that a script reads both the same way. Their --help prints kExitStatusHelp.

inline constexpr int EXIT_DONE = 0;
inline constexpr int EXIT_REFUSED = 1;     // the device or controller answered with an error, reject or abort
inline constexpr int EXIT_NO_ANSWER = 2;   // nothing answered: timeout, no connection, unknown host, no router
inline constexpr int EXIT_USAGE = 3;       // bad option, command or argument; the message names the bad word
inline constexpr int EXIT_LOCAL = 4;       // a local failure: a file or socket on this host

inline constexpr const char* kExitStatusHelp =
    "Exit status:\n"
    "  0  done\n"
    "  1  the device or controller answered with an error, refusal, reject or abort\n"
    "  2  no answer: timeout, no connection, unknown host, no device or router\n"
    "  3  usage: a bad option, command or argument (the message names it)\n"
    "  4  local failure: a file or socket on this host\n";
