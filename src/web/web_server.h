#pragma once

// The HTTPS management server: its own listener thread and a small pool of
// workers from cpp-httplib, started when the configuration has "il_conf"."web".
// Workers run the API (web_api), which takes the object-model lock the way
// the command port does, and serve the status page's files.

#include "web/web_api.h"

// Starts the server when configured: makes the certificate when none is in
// place, binds, and prints and logs "web: https://<address>:<port>/", or why
// it could not start (the controller then runs on without it). 1 started,
// 0 not configured, -1 could not start.
int web_server_start(const WEB_SERVICES& services);
// Stops the listener, lets running requests finish and joins the threads.
void web_server_stop();

// Folder of the status page: the configured one, else "www" beside the
// program (a build tree), else "../share/klx714/www" from it (installed).
std::string web_server_www_dir(const WEB_CONFIGURATION& conf);

// "klx714 --set-password <user> [viewer|operator|admin]": reads the password
// from the terminal (twice, without echo) or one line of standard input, and
// writes it hashed into the accounts file the configuration names. The exit
// status: 0 set, 1 refused.
int web_set_password_main(const char* user, const char* role);
