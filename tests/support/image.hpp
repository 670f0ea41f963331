// A picture of a window, as ImageMagick's import writes it at 8 bits
// (binary PPM, P6, maxval 255).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace support {

struct Image {
    int width = 0;
    int height = 0;
    std::vector<unsigned char> rgb;
    const unsigned char *at(int x, int y) const
    {
        return &rgb[((static_cast<std::size_t>(y) * static_cast<std::size_t>(width)) + static_cast<std::size_t>(x)) *
                    3];
    }
    // 0x00RRGGBB
    unsigned pixel(int x, int y) const
    {
        const unsigned char *p = at(x, y);
        return (unsigned{p[0]} << 16) | (unsigned{p[1]} << 8) | unsigned{p[2]};
    }
};

// nullopt when the file is missing, not P6 at maxval 255, or cut short.
std::optional<Image> read_ppm(const std::string &path);

} // namespace support
