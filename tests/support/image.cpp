/*
 * Loads a whole picture file, parses its text header through a stream, and accepts it only when
 * the remaining bytes match the size the header gives.
 */
#include "image.hpp"

#include <cctype>
#include <sstream>

#include "process.hpp"

namespace support {

std::optional<Image> read_ppm(const std::string &path)
{
    const std::string bytes = read_file(path);
    std::istringstream in(bytes);
    std::string magic;
    int maxval = 0;
    Image image;
    in >> magic >> image.width >> image.height >> maxval;
    // One blank ends the header.
    if (!in || magic != "P6" || maxval != 255 || image.width <= 0 || image.height <= 0 || std::isspace(in.get()) == 0) {
        return std::nullopt;
    }
    const auto size = static_cast<std::size_t>(image.width) * static_cast<std::size_t>(image.height) * 3;
    const auto start = static_cast<std::size_t>(in.tellg());
    // The match is exact: a 2 by 2 picture needs 12 bytes after the header, and extra bytes are
    // refused like missing ones.
    if (bytes.size() != start + size) {
        return std::nullopt;
    }
    image.rgb.assign(bytes.begin() + static_cast<std::ptrdiff_t>(start), bytes.end());
    return image;
}

} // namespace support
