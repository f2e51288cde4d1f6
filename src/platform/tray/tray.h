#pragma once
// The application's status icon with its menu. The Linux implementation is a StatusNotifierItem
// (libayatana-appindicator3, menu exported over D-Bus); FakeTray (fake_tray.h) keeps the menu in
// memory for tests.
//
// Build and change the menu from any thread: calls made off the main thread are handed to the
// main thread and applied there in call order (a main-thread call made while earlier ones are
// still queued waits its turn too). Actions always run on the main thread.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace voxtrel::platform {

using TrayMenuId = int;  // 0 is the root menu
using TrayItemId = int;

// An item's action gets the item's label at the time of the click.
using TrayAction = std::function<void(const std::string& label)>;

struct TrayItemSpec {
    std::string label;
    bool enabled = true;
    bool checkable = false;  // shows a check mark when `checked`
    bool checked = false;
    TrayAction action;  // empty: nothing happens on a click
    std::optional<TrayMenuId> submenu;
};

class Tray {
public:
    virtual ~Tray() = default;
    // The icon from an image file; false when it cannot be loaded (nothing changes).
    virtual bool set_icon_file(const std::string& path) = 0;
    // A text shown in place of an icon.
    virtual void set_title(const std::string& text) = 0;

    static constexpr TrayMenuId root = 0;
    virtual TrayMenuId new_menu(const std::string& title) = 0;
    virtual TrayItemId add_item(TrayMenuId menu, TrayItemSpec spec) = 0;
    virtual TrayItemId add_separator(TrayMenuId menu) = 0;
    virtual void clear_menu(TrayMenuId menu) = 0;  // removes every item of the menu

    virtual void set_label(TrayItemId item, const std::string& label) = 0;
    virtual void set_enabled(TrayItemId item, bool enabled) = 0;
    virtual void set_checked(TrayItemId item, bool checked) = 0;

    // Makes the item visible to the desktop (once the menu is built).
    virtual void show() = 0;
};

// The process-wide tray: the Linux one (created on first use, which must be on the main thread)
// unless a test installed another.
Tray& tray();
void set_tray(std::shared_ptr<Tray> replacement);  // nullptr restores the Linux one

// The Linux implementation: an Ayatana application indicator.
std::shared_ptr<Tray> make_indicator_tray();

}  // namespace voxtrel::platform
