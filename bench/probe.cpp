// rt_probe: what SDL offers on this machine, as JSON on standard output:
// its version, the library file it was loaded from, the video driver, the
// render drivers and the OpenGL renderer string (from a hidden window's
// context; null when none can be made).

#include <SDL.h>

#include <dlfcn.h>

#include <cstdio>
#include <string>

namespace {

std::string quoted(const char *s)
{
    if (s == nullptr) {
        return "null";
    }
    std::string out = "\"";
    for (const char *p = s; *p != '\0'; ++p) {
        if (*p == '"' || *p == '\\') {
            out += '\\';
        }
        if (static_cast<unsigned char>(*p) >= 0x20) {
            out += *p;
        }
    }
    return out + "\"";
}

// The file the dynamic linker loaded SDL from: the one that was meant,
// or another it took in silence (a library of the wrong class is passed over).
const char *sdl_library()
{
    Dl_info info{};
    if (dladdr(reinterpret_cast<void *>(&SDL_GetVersion), &info) == 0) {
        return nullptr;
    }
    return info.dli_fname;
}

using GetString = const unsigned char *(*)(unsigned int);

std::string gl_renderer()
{
    SDL_Window *w = SDL_CreateWindow("rt_probe", 0, 0, 16, 16, SDL_WINDOW_OPENGL | SDL_WINDOW_HIDDEN);
    if (w == nullptr) {
        return "null";
    }
    std::string name = "null";
    SDL_GLContext ctx = SDL_GL_CreateContext(w);
    if (ctx != nullptr) {
        auto get = reinterpret_cast<GetString>(SDL_GL_GetProcAddress("glGetString"));
        const unsigned int kRenderer = 0x1F01; // GL_RENDERER
        const unsigned int kVersion = 0x1F02;  // GL_VERSION
        if (get != nullptr && get(kRenderer) != nullptr) {
            name = std::string(reinterpret_cast<const char *>(get(kRenderer))) + " / " +
                   reinterpret_cast<const char *>(get(kVersion));
            name = quoted(name.c_str());
        }
        SDL_GL_DeleteContext(ctx);
    }
    SDL_DestroyWindow(w);
    return name;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc > 1) {
        std::printf("usage: %s\nPrints SDL's version and library, video driver, render drivers and OpenGL renderer as "
                    "JSON.\n",
                    argv[0]);
        return std::string(argv[1]) == "--help" ? 0 : 2;
    }
    if (SDL_Init(SDL_INIT_VIDEO) != 0) {
        std::fprintf(stderr, "rt_probe: SDL_Init failed: %s\n", SDL_GetError());
        return 1;
    }
    SDL_version v;
    SDL_GetVersion(&v);
    std::printf(R"({"sdl_version": "%d.%d.%d", "sdl_library": %s, "video_driver": %s, "render_drivers": [)", v.major,
                v.minor, v.patch, quoted(sdl_library()).c_str(), quoted(SDL_GetCurrentVideoDriver()).c_str());
    const int n = SDL_GetNumRenderDrivers();
    for (int i = 0; i < n; ++i) {
        SDL_RendererInfo info;
        if (SDL_GetRenderDriverInfo(i, &info) == 0) {
            std::printf("%s%s", i > 0 ? ", " : "", quoted(info.name).c_str());
        }
    }
    std::printf("], \"gl_renderer\": %s}\n", gl_renderer().c_str());
    SDL_Quit();
    return 0;
}
