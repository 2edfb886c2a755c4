/*
 * Hashes a block of bytes with FFmpeg's one-shot MD5 and returns the 16-byte digest as 32 hex
 * characters.
 */
#pragma once

extern "C" {
#include <libavutil/md5.h>
}

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

namespace QuodrinTest {

// The MD5 of some bytes as lower-case hex.
inline std::string Md5Hex(const void* data, std::size_t size)
{
    std::uint8_t digest[16];
    av_md5_sum(digest, static_cast<const std::uint8_t*>(data), size);
    std::string text;
    for (const std::uint8_t byte : digest) {
        // Two digits and the terminating null that snprintf writes.
        char hex[3];
        std::snprintf(hex, sizeof(hex), "%02x", byte);
        text += hex;
    }
    return text;
}

} // namespace QuodrinTest
