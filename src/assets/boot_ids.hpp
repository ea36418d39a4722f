// The fixed ids a boot pack starts from (and the sample worlds are built around): the default
// spawn landblock and the portal files every boot pack holds.
#pragma once

#include <cstdint>

namespace pak {

// The landblock a bake centres its boot pack on when no other is given.
inline constexpr std::uint16_t kDefaultSpawnLandblock = 0xA9B4;

// Portal files a client needs before it knows where it stands, which the walk from the spawn
// area would not find: five files of kind 0x0E (the top byte of the id), and 0x4D4F544B, an id
// outside every asset kind's range (its four bytes spell "MOTK"). Every boot pack holds those
// of them that the bundle has.
inline constexpr std::uint32_t kFixedPortalFiles[] = {0x0E000002, 0x0E000007, 0x0E000004,
                                                      0x0E00000E, 0x0E000018, 0x4D4F544B};

}  // namespace pak
