// rt_reference: the program's frames drawn on the CPU, for scripts.
//   rt_reference image FILE.ppm [FRAME]  that frame (default 1) as binary PPM
//   rt_reference work [FRAMES]    segments and pixel writes per frame (JSON)
//   rt_reference triangles [FRAMES]  each triangle of frames 1..FRAMES, one a line

#include "reference.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// The caller picks both the stream and the exit status, so main can return this call directly:
// stdout with 0 when help was asked for, stderr with 2 for a command line that fits no mode.
int usage(FILE *to, int code)
{
    std::fprintf(to, "usage: rt_reference image FILE.ppm [FRAME]  write frame FRAME (default 1; binary PPM)\n"
                     "       rt_reference work [FRAMES]    mean segments and pixel writes per frame over\n"
                     "                                     frames 1..FRAMES (default 1000), as JSON\n"
                     "       rt_reference triangles [FRAMES]  the triangles of frames 1..FRAMES (default 1), one\n"
                     "                                     a line: FRAME R G B X0 Y0 X1 Y1 X2 Y2\n");
    return code;
}

// The generator has no seek, so frame N is reached by making every frame before it: number 3 calls
// next_frame three times and draws only the third. number must be at least 1, or frame would be
// drawn without ever being filled.
int write_image(const char *path, long number)
{
    ref::Frame frame;
    for (long i = 0; i < number; ++i) {
        ref::next_frame(frame);
    }
    ref::Canvas canvas;
    ref::draw_tuned(frame, canvas);
    FILE *out = std::fopen(path, "wb");
    if (out == nullptr) {
        std::fprintf(stderr, "rt_reference: cannot write %s: %s\n", path, std::strerror(errno));
        return 1;
    }
    std::fprintf(out, "P6\n%d %d\n255\n", ref::kSize, ref::kSize);
    for (int y = 0; y < ref::kSize; ++y) {
        for (int x = 0; x < ref::kSize; ++x) {
            // Rows in the canvas are kPitch pixels apart, 16 more than the image is wide, so
            // data() cannot be written out as it is.
            const std::uint32_t p = canvas.at(x, y);
            // The casts keep the low 8 bits: 0x00123456 becomes 0x12, 0x34, 0x56, the red, green,
            // blue order PPM wants.
            const unsigned char rgb[3] = {static_cast<unsigned char>(p >> 16), static_cast<unsigned char>(p >> 8),
                                          static_cast<unsigned char>(p)};
            std::fwrite(rgb, 1, 3, out);
        }
    }
    if (std::fclose(out) != 0) {
        std::fprintf(stderr, "rt_reference: cannot write %s: %s\n", path, std::strerror(errno));
        return 1;
    }
    return 0;
}

// The sums stay whole numbers and are divided once at the end, so no rounding builds up. frames
// must be at least 1 because it is the divisor.
int print_work(long frames)
{
    ref::Frame frame;
    std::uint64_t segments = 0;
    std::uint64_t pixels = 0;
    std::uint64_t first = 0;
    for (long i = 0; i < frames; ++i) {
        ref::next_frame(frame);
        const ref::Work w = ref::frame_work(frame);
        segments += w.segments;
        pixels += w.pixels;
        if (i == 0) {
            first = w.pixels;
        }
    }
    const auto n = static_cast<double>(frames);
    std::printf("{\"frames\": %ld, \"segments_per_frame\": %.3f, \"pixels_per_frame\": %.3f, "
                "\"frame1_pixels\": %llu}\n",
                frames, static_cast<double>(segments) / n, static_cast<double>(pixels) / n,
                static_cast<unsigned long long>(first));
    return 0;
}

// The frames as the generator makes them, for tests that check the calls the
// program makes against them.
int print_triangles(long frames)
{
    ref::Frame frame;
    for (long f = 1; f <= frames; ++f) {
        ref::next_frame(frame);
        for (const ref::Triangle &t : frame) {
            std::printf("%ld %d %d %d %d %d %d %d %d %d\n", f, t.r, t.g, t.b, t.x[0], t.y[0], t.x[1], t.y[1], t.x[2],
                        t.y[2]);
        }
    }
    // stdout is buffered, so a failed write may show only at the flush; ferror also catches one
    // that failed while the lines were being printed.
    return std::fflush(stdout) == 0 && std::ferror(stdout) == 0 ? 0 : 1;
}

// A count as given on the command line; 0 for one that is not a positive
// number.
long count_arg(const char *arg)
{
    // strtol reports overflow only through errno, so an older value has to be cleared first.
    char *end = nullptr;
    errno = 0;
    const long count = std::strtol(arg, &end, 10);
    // "12x" leaves end at the x and gives 0, as does "-3", which is below 1.
    return *arg == '\0' || *end != '\0' || errno != 0 || count < 1 ? 0 : count;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc >= 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
        return usage(stdout, 0);
    }
    if ((argc == 3 || argc == 4) && std::strcmp(argv[1], "image") == 0) {
        // Only count_arg can yield 0 here, so argv[3] exists whenever the message below prints it.
        const long frame = argc == 4 ? count_arg(argv[3]) : 1;
        if (frame == 0) {
            std::fprintf(stderr, "rt_reference: FRAME must be a positive number, not '%s'\n", argv[3]);
            return 2;
        }
        return write_image(argv[2], frame);
    }
    const char *mode = argc >= 2 ? argv[1] : "";
    const bool work = std::strcmp(mode, "work") == 0;
    const bool triangles = std::strcmp(mode, "triangles") == 0;
    if ((argc == 2 || argc == 3) && (work || triangles)) {
        const long fallback = work ? 1000 : 1;
        const long frames = argc == 3 ? count_arg(argv[2]) : fallback;
        if (frames == 0) {
            std::fprintf(stderr, "rt_reference: FRAMES must be a positive number, not '%s'\n", argv[2]);
            return 2;
        }
        return work ? print_work(frames) : print_triangles(frames);
    }
    return usage(stderr, 2);
}
