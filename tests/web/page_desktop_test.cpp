// The built page in the real app's WebKitGTK window on the headless desktop: the theme stored
// in local storage colours the page after a restart of the page, and the fonts that ship with
// the page are the ones it draws with. Leaves a screenshot (testing::screenshot_path).
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

#include "test_support/app_process.h"
#include "test_support/temp_dir.h"

namespace voxtrel::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

TEST(WebPageDesktop, StoredThemeAndShippedFontsInTheAppWindow) {
    if (!desktop_available()) GTEST_SKIP() << "needs the headless desktop";
    TempDir dir;
    PrivateBus bus;
    ASSERT_FALSE(bus.address().empty());
    AppProcess app({VOXTREL_BINARY}, app_test_env(dir, bus, std::string(VOXTREL_WEB_TEST_DIR) + "/e2e_page.js"));
    ASSERT_TRUE(app.wait_for_stderr("e2e-page: done", 60s)) << app.stderr_text();
    const std::string log = app.stderr_text();
    auto has = [&](const std::string& line) { return log.find("FRONTEND: e2e-page: " + line) != std::string::npos; };

    EXPECT_TRUE(has("stored theme, reloading")) << log;
    EXPECT_TRUE(has("root class=forest lang=en dir=ltr")) << log;
    EXPECT_TRUE(has("bg=#0b120f body=rgb(11, 18, 15)")) << log;
    for (const char* family : {"Inter", "Plus Jakarta Sans", "Geist Mono"})
        EXPECT_TRUE(has(std::string("font ") + family + " loaded faces>0=true check=true")) << log;
    // The first page load marked the install, so the second greets a returning user.
    EXPECT_TRUE(has("title font=\"Plus Jakarta Sans\" text=Welcome back")) << log;
    EXPECT_TRUE(has("stored themeMode=forest language=en")) << log;
    EXPECT_EQ(log.find("e2e-page: error"), std::string::npos) << log;

    const std::string shot = screenshot_path("web-page-forest.png");
    std::this_thread::sleep_for(500ms);  // the last frame after the fonts settled
    EXPECT_EQ(std::system(("import -window root '" + shot + "'").c_str()), 0);
    EXPECT_TRUE(fs::exists(shot));

    kill(app.pid(), SIGTERM);
    EXPECT_EQ(app.wait_exit(20s), 0);
}

}  // namespace
}  // namespace voxtrel::testing
