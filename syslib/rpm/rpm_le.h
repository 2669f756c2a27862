// Little-endian fields of the bus's frame heads and of the file copies'
// records: the channel's helpers under the names the bus uses.
#pragma once

#include "syslib/seclink/seclink_le.h"

inline constexpr auto rpmPutLe16 = lePut16;
inline constexpr auto rpmPutLe32 = lePut32;
inline constexpr auto rpmPutLe64 = lePut64;
inline constexpr auto rpmLe16 = leGet16;
inline constexpr auto rpmLe32 = leGet32;
inline constexpr auto rpmLe64 = leGet64;
