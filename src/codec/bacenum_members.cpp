/*
 * Builds one compile-time table of each member listed in bacnet_enum_list.h through an X-macro,
 * and exposes it as a read-only span.
 */
#include "codec/bacenum_members.h"

#include "codec/bacenum.h"

namespace {

constexpr BACNET_ENUM_MEMBER kMembers[] = {
#define KLX_BACENUM(E, S) {#E, #S, static_cast<std::uint32_t>(S)},
#include "bacnet_enum_list.h"
#undef KLX_BACENUM
};

}  // namespace

std::span<const BACNET_ENUM_MEMBER> bacenum_members() { return kMembers; }
