/*
 * Keeps one zero-initialised board configuration, reached through conf_getStruct; the other
 * functions touch no file and return fixed codes, set_default_configuration only checking that
 * conf is not null.
 */
#include "runtime/configuration.h"

namespace {
BOARD_CONFIGURATION g_conf{};
}

BOARD_CONFIGURATION* conf_getStruct() { return &g_conf; }
int set_default_configuration(BOARD_CONFIGURATION* conf) { return conf ? 1 : 0; }
int parse_configuration(const char*, BOARD_CONFIGURATION*) { return -1; }
int save_configuration(const char*, BOARD_CONFIGURATION*) { return -1; }
int configuration_load() { return 0; }
int configuration_save() { return 0; }
int bbmd_to_table() { return 1; }
int table_to_bbmd() { return 1; }
int configuration_c2e() { return 1; }
int configuration_e2c() { return 1; }
