// The page in Chinese, Arabic and Hindi in the real app's WebKitGTK window on the headless
// desktop: the root's language and direction, the scripts' letters drawn as glyphs (not the
// boxes of a missing font), Home's counts in the engine's digits for Arabic, and no text running
// past its box. Leaves a screenshot of each step (testing::screenshot_path).
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <filesystem>
#include <regex>
#include <thread>

#include "test_support/app_process.h"
#include "test_support/temp_dir.h"

namespace voxtrel::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

TEST(WebLanguagesDesktop, ChineseArabicAndHindiInTheAppWindow) {
    if (!desktop_available()) GTEST_SKIP() << "needs the headless desktop";
    TempDir dir;
    PrivateBus bus;
    ASSERT_FALSE(bus.address().empty());
    AppProcess app({VOXTREL_BINARY}, app_test_env(dir, bus, std::string(VOXTREL_WEB_TEST_DIR) + "/e2e_languages.js"));
    const std::vector<std::string> steps = {"zh-settings", "ar-home", "ar-settings", "hi-settings"};
    for (const std::string& step : steps) {
        ASSERT_TRUE(app.wait_for_stderr("e2e-lang: shot " + step, 60s)) << app.stderr_text();
        const std::string shot = screenshot_path("web-language-" + step + ".png");
        EXPECT_EQ(std::system(("import -window root '" + shot + "'").c_str()), 0) << step;
        EXPECT_TRUE(fs::exists(shot)) << shot;
    }
    ASSERT_TRUE(app.wait_for_stderr("e2e-lang: done", 30s)) << app.stderr_text();
    const std::string log = app.stderr_text();
    auto line = [&](const std::string& prefix) {
        const std::string key = "FRONTEND: e2e-lang: " + prefix;
        const size_t at = log.find(key);
        if (at == std::string::npos) return std::string("(missing) ") + prefix;
        return log.substr(at + key.size(), log.find('\n', at) - at - key.size());
    };

    // The navigation item a user clicks is the page shown.
    EXPECT_EQ(line("zh-settings open page="), "设置");
    EXPECT_EQ(line("ar-home open page="), "الرئيسية");
    EXPECT_EQ(line("ar-settings open page="), "الإعدادات");
    EXPECT_EQ(line("hi-settings open page="), "सेटिंग्स");
    EXPECT_EQ(line("zh-settings root "), "lang=zh dir=ltr");
    EXPECT_EQ(line("ar-home root "), "lang=ar dir=rtl");
    EXPECT_EQ(line("ar-settings root "), "lang=ar dir=rtl");
    EXPECT_EQ(line("hi-settings root "), "lang=hi dir=ltr");
    // Every letter seen inks pixels of its own, and none is the box of a missing font.
    const std::regex drawn(R"(letters=(\d+) distinct=\1 inked=\1 boxes=0)");
    for (const std::string& step : steps) {
        const std::string glyphs = line(step + " glyphs ");
        EXPECT_TRUE(std::regex_match(glyphs, drawn)) << step << ": " << glyphs;
        EXPECT_NE(glyphs.rfind("letters=0 ", 0), 0u) << step << ": no letters of the script on the page";
        EXPECT_EQ(line(step + " overflowing="), "0") << step;
    }
    // WebKitGTK's Arabic locale writes Arabic-Indic digits, and Home shows the counts in them.
    EXPECT_EQ(line("ar-home counts "), "١٬٢٣٤ ١٬٢٣٤٬٥٦٧ shown=true");
    EXPECT_EQ(log.find("e2e-lang: error"), std::string::npos) << log;

    kill(app.pid(), SIGTERM);
    EXPECT_EQ(app.wait_exit(20s), 0);
}

}  // namespace
}  // namespace voxtrel::testing
