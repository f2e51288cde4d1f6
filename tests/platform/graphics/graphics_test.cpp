// The drawing path chosen for each renderer and each value of VOXTREL_DRAWING_PATH, the check run
// in a child that may crash or hang, and the renderer EGL reports on the headless desktop.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>

#include "platform/graphics/fake_graphics.h"
#include "platform/graphics/graphics.h"
#include "support/child_answer.h"
#include "test_support/run_in_child.h"
#include "test_support/temp_dir.h"
#include "test_support/wait.h"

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
        {"unknown value named with the accepted ones", std::string("llvmpipe"), "yes", true,
         "VOXTREL_DRAWING_PATH=\"yes\" ignored: it takes software or default"},
        {"unset: the line says how to choose", std::string("AMD Radeon RX 6600"), "", false,
         "VOXTREL_DRAWING_PATH=software or =default chooses"},
        {"values are exact", std::string("AMD Radeon RX 6600"), "SOFTWARE", false, "Radeon"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DrawingPath path = choose_drawing_path(c.renderer, c.override_value);
        EXPECT_EQ(path.software_gl, c.software_gl);
        EXPECT_NE(path.reason.find(c.reason_has), std::string::npos) << path.reason;
    }
}

struct VariableCase {
    const char* value;  // "" for unset
    const char* renderer;
    bool asked;  // whether the renderer was checked
    bool software_gl;
    const char* reason_has;
};

// The variable decides alone, without touching any driver; otherwise the renderer does.
TEST(Graphics, CheckRunsOnlyWhenTheVariableDoesNotDecide) {
    const VariableCase cases[] = {
        {"software", "AMD Radeon RX 6600", false, true, "VOXTREL_DRAWING_PATH=software"},
        {"default", "llvmpipe (LLVM 15.0.6, 256 bits)", false, false, "VOXTREL_DRAWING_PATH=default"},
        {"gpu", "llvmpipe (LLVM 15.0.6, 256 bits)", true, true, "\"gpu\" ignored: it takes software or default"},
        {"", "llvmpipe (LLVM 15.0.6, 256 bits)", true, true, "VOXTREL_DRAWING_PATH=software or =default"},
        {"", "AMD Radeon RX 6600", true, false, "GL renderer \"AMD Radeon RX 6600\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("VOXTREL_DRAWING_PATH=") + c.value + " over " + c.renderer);
        auto fake = std::make_shared<FakeGraphics>(std::string(c.renderer));
        set_graphics(fake);
        DrawingPath path = webview_drawing_path(c.value);
        EXPECT_EQ(fake->asked() > 0, c.asked);
        EXPECT_EQ(path.software_gl, c.software_gl);
        EXPECT_NE(path.reason.find(c.reason_has), std::string::npos) << path.reason;
        set_graphics(nullptr);
    }
}

// A check run in a child of its own, as the EGL one is. The limit is what stops a hanging child;
// a child that ends is waited for however long that takes on a busy machine.
class ChildCheck : public Graphics {
public:
    ChildCheck(support::Result<std::string> (*check)(), std::chrono::milliseconds limit)
        : check_(check), limit_(limit) {}
    support::Result<std::string> gl_renderer() override { return support::answer_from_child(check_, limit_); }

private:
    support::Result<std::string> (*check_)();
    std::chrono::milliseconds limit_;
};

constexpr std::chrono::milliseconds kEnds{60000}, kHangs{200};

struct ChildCase {
    const char* name;
    support::Result<std::string> (*check)();
    std::chrono::milliseconds limit;
    bool software_gl;
    const char* says;  // what the reason holds: the renderer, or why there is none
};

TEST(Graphics, ChildThatCrashesOrHangsMeansTheDefaultPathLogged) {
    const ChildCase cases[] = {
        {"answers", [] { return support::Result<std::string>(std::string("llvmpipe (LLVM 15.0.6)")); }, kEnds,
         true, "GL renderer \"llvmpipe (LLVM 15.0.6)\" emulates"},
        {"answers with an error", [] { return support::Result<std::string>(support::err("no EGL display")); },
         kEnds, false, "no GL renderer (no EGL display)"},
        {"aborts", []() -> support::Result<std::string> { std::abort(); }, kEnds, false,
         "no GL renderer (the check crashed (Aborted))"},
        {"crashes on a bad address",
         []() -> support::Result<std::string> {
             volatile int* nowhere = nullptr;
             return std::to_string(*nowhere);
         },
         kEnds, false, "the check crashed (Segmentation fault)"},
        {"hangs",
         []() -> support::Result<std::string> {
             for (;;) ::pause();
         },
         kHangs, false, "no GL renderer (the check gave no answer within 0.2 s and was stopped)"},
        {"exits without answering", []() -> support::Result<std::string> { ::_exit(3); }, kEnds, false,
         "the check ended without an answer"},
        {"throws", []() -> support::Result<std::string> { throw std::runtime_error("driver said no"); }, kEnds,
         false, "the check threw: driver said no"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        set_graphics(std::make_shared<ChildCheck>(c.check, c.limit));
        DrawingPath path = webview_drawing_path("");
        set_graphics(nullptr);
        EXPECT_EQ(path.software_gl, c.software_gl);
        EXPECT_NE(path.reason.find(c.says), std::string::npos) << path.reason;
        EXPECT_NE(path.reason.find("VOXTREL_DRAWING_PATH"), std::string::npos) << path.reason;
    }
    // Every child was reaped: none is left to this process.
    EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
}

// A driver may leave a helper process behind that holds the pipe open: the answer counts once its
// line is complete. The helper here lives until the test closes the pipe it waits on.
int g_helper_waits[2] = {-1, -1};

support::Result<std::string> answer_leaving_a_helper() {
    if (::fork() == 0) {
        ::close(g_helper_waits[1]);
        char byte;
        (void)::read(g_helper_waits[0], &byte, 1);
        ::_exit(0);
    }
    return std::string("llvmpipe (with a helper)");
}

void answers_complete_and_late_lines() {
    ASSERT_EQ(::pipe(g_helper_waits), 0);
    auto held = support::answer_from_child(answer_leaving_a_helper, kEnds);
    ::close(g_helper_waits[0]);
    ::close(g_helper_waits[1]);  // the helper ends
    ASSERT_TRUE(held.ok()) << held.error();
    EXPECT_EQ(*held, "llvmpipe (with a helper)");

    // Started early and taken late: an answer that came before the limit ran out counts, however
    // late it is read, and one with a line break in it still arrives whole, as one line.
    support::ChildAnswer started = support::start_child_answer(
        [] { return support::Result<std::string>(std::string("softpipe\nsecond line")); });
    ASSERT_GT(started.pid, 0);
    EXPECT_TRUE(testing::eventually([&] { return !testing::process_alive(started.pid); }));
    EXPECT_TRUE(testing::eventually([&] { return std::chrono::steady_clock::now() > started.started + kHangs; }));
    auto late = support::take_child_answer(started, kHangs);
    ASSERT_TRUE(late.ok()) << late.error();
    EXPECT_EQ(*late, "softpipe second line");
    EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);  // the child was reaped
}

TEST(Graphics, AnswerCountsOnceItsLineIsCompleteAndWhenTakenAfterTheLimit) {
    answers_complete_and_late_lines();
    EXPECT_EQ(testing::run_as_nobody(answers_complete_and_late_lines), "passed");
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
    // The start's limit is for the app; a busy test machine may take longer and still must answer.
    auto renderer = make_egl_graphics(kEnds)->gl_renderer();
    ASSERT_TRUE(renderer.ok()) << renderer.error();
    EXPECT_TRUE(is_software_renderer(*renderer)) << *renderer;
    // The child took everything with it: a second query builds its context afresh, here one
    // started ahead and taken afterwards, as the app does around GTK's start-up.
    auto graphics = make_egl_graphics(kEnds);
    graphics->start_gl_renderer();
    auto again = graphics->gl_renderer();
    ASSERT_TRUE(again.ok()) << again.error();
    EXPECT_EQ(*again, *renderer);
}

}  // namespace
}  // namespace voxtrel::platform
