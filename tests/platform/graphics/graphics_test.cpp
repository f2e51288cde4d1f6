// The drawing path chosen for each renderer, and the renderer EGL reports on the headless desktop.
#include <gtest/gtest.h>

#include "platform/graphics/fake_graphics.h"
#include "platform/graphics/graphics.h"
#include "test_support/temp_dir.h"

namespace voxtrel::platform {
namespace {

struct PathCase {
    const char* name;
    support::Result<std::string> renderer;
    const char* override_value;
    bool software_gl;
    const char* reason_has;
};

TEST(Graphics, DrawingPathFollowsTheRendererUnlessTheUserChose) {
    const PathCase cases[] = {
        {"llvmpipe", std::string("llvmpipe (LLVM 15.0.6, 256 bits)"), "", true, "emulates GL on the CPU"},
        {"softpipe", std::string("softpipe"), "", true, "\"softpipe\""},
        {"swrast in a longer name", std::string("Software Rasterizer (SWRAST)"), "", true, "emulates"},
        {"Intel GPU", std::string("Mesa Intel(R) UHD Graphics 620 (KBL GT2)"), "", false, "UHD Graphics 620"},
        {"NVIDIA GPU", std::string("NVIDIA GeForce RTX 3060/PCIe/SSE2"), "", false, "GeForce"},
        {"virtual GPU of the host", std::string("virgl (AMD Radeon RX 6600)"), "", false, "virgl"},
        {"no EGL: WebKit finds no GL either", support::err("no EGL display for the X server"), "", false,
         "no GL renderer (no EGL display"},
        {"default over llvmpipe", std::string("llvmpipe (LLVM 15.0.6, 256 bits)"), "default", false,
         "VOXTREL_DRAWING_PATH=default; GL renderer \"llvmpipe"},
        {"software over a GPU", std::string("AMD Radeon RX 6600 (radeonsi)"), "software", true,
         "VOXTREL_DRAWING_PATH=software"},
        {"unknown value ignored", std::string("llvmpipe"), "yes", true, "emulates"},
        {"values are exact", std::string("AMD Radeon RX 6600"), "SOFTWARE", false, "Radeon"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DrawingPath path = choose_drawing_path(c.renderer, c.override_value);
        EXPECT_EQ(path.software_gl, c.software_gl);
        EXPECT_NE(path.reason.find(c.reason_has), std::string::npos) << path.reason;
    }
}

TEST(Graphics, FakeReplacesTheProcessWideSourceUntilRestored) {
    set_graphics(std::make_shared<FakeGraphics>(std::string("softpipe")));
    EXPECT_EQ(*graphics().gl_renderer(), "softpipe");
    set_graphics(std::make_shared<FakeGraphics>(support::err("no display")));
    EXPECT_EQ(graphics().gl_renderer().error(), "no display");
    set_graphics(nullptr);
}

// Xvfb has no GPU: Mesa draws its GL on the CPU, which is what the check must recognise.
TEST(Graphics, HeadlessDesktopReportsACpuRenderer) {
    if (!testing::desktop_available()) GTEST_SKIP() << "needs the headless desktop";
    auto renderer = make_egl_graphics()->gl_renderer();
    ASSERT_TRUE(renderer.ok()) << renderer.error();
    EXPECT_TRUE(is_software_renderer(*renderer)) << *renderer;
    // Everything was released: a second query builds its context afresh.
    auto again = make_egl_graphics()->gl_renderer();
    ASSERT_TRUE(again.ok()) << again.error();
    EXPECT_EQ(*again, *renderer);
}

}  // namespace
}  // namespace voxtrel::platform
