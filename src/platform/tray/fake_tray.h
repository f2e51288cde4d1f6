#pragma once
// Tray for tests: an in-memory menu; every call applies at once; click() runs an action.
#include <map>
#include <mutex>

#include "platform/tray/tray.h"

namespace voxtrel::platform {

class FakeTray : public Tray {
public:
    struct Item {
        TrayItemId id = 0;
        bool separator = false;
        TrayItemSpec spec;
    };

    bool set_icon_file(const std::string& path) override;
    void set_title(const std::string& text) override;
    TrayMenuId new_menu(const std::string& title) override;
    TrayItemId add_item(TrayMenuId menu, TrayItemSpec spec) override;
    TrayItemId add_separator(TrayMenuId menu) override;
    void clear_menu(TrayMenuId menu) override;
    void set_label(TrayItemId item, const std::string& label) override;
    void set_enabled(TrayItemId item, bool enabled) override;
    void set_checked(TrayItemId item, bool checked) override;
    void show() override;

    // Test side.
    std::vector<Item> items(TrayMenuId menu = root);  // in order
    std::optional<Item> find(const std::string& label, TrayMenuId menu = root);
    std::optional<Item> item(TrayItemId id);
    std::vector<std::string> labels(TrayMenuId menu = root);  // separators as "---"
    std::string menu_title(TrayMenuId menu);
    bool click(TrayItemId id);  // false: no such item or no action
    std::string title;
    std::string icon_path;
    bool shown = false;

private:
    std::mutex mutex_;
    int next_id_ = 1;
    std::map<TrayMenuId, std::vector<TrayItemId>> menus_{{root, {}}};
    std::map<TrayMenuId, std::string> menu_titles_;
    std::map<TrayItemId, Item> items_;
};

}  // namespace voxtrel::platform
