#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace att {

// One packet line as bytes: byte i holds token i of the line, the rest is zero.
inline constexpr std::size_t kPacketBufferSize = 1024;
using PacketBuffer = std::array<std::uint8_t, kPacketBufferSize>;

}  // namespace att
