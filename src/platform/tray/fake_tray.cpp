/*
 * Keeps a test's tray in memory. Each menu is a sequence of item ids in insertion order, and all
 * items live in one table keyed by id. Menus, items and separators all draw ids from a single
 * counter, so no two ids collide. Setters and readers lock mutex_; find and labels lock only
 * through items(). click is the one method that runs caller code, and it runs it after releasing
 * the lock.
 */
#include "platform/tray/fake_tray.h"

#include <filesystem>

namespace voxtrel::platform {

bool FakeTray::set_icon_file(const std::string& path) {
    std::error_code ec;
    // The error_code overload turns a missing or unreadable path into false instead of throwing. A
    // refused path leaves icon_path as it was.
    if (!std::filesystem::is_regular_file(path, ec)) return false;
    std::lock_guard<std::mutex> l(mutex_);
    icon_path = path;
    return true;
}

void FakeTray::set_title(const std::string& text) {
    std::lock_guard<std::mutex> l(mutex_);
    title = text;
}

TrayMenuId FakeTray::new_menu(const std::string& menu_title) {
    std::lock_guard<std::mutex> l(mutex_);
    TrayMenuId id = next_id_++;
    menus_[id] = {};
    menu_titles_[id] = menu_title;
    return id;
}

TrayItemId FakeTray::add_item(TrayMenuId menu, TrayItemSpec spec) {
    std::lock_guard<std::mutex> l(mutex_);
    TrayItemId id = next_id_++;
    items_[id] = Item{id, false, std::move(spec)};
    menus_[menu].push_back(id);
    return id;
}

TrayItemId FakeTray::add_separator(TrayMenuId menu) {
    std::lock_guard<std::mutex> l(mutex_);
    TrayItemId id = next_id_++;
    // A separator gets an empty spec, so it has no action and click refuses it.
    items_[id] = Item{id, true, {}};
    menus_[menu].push_back(id);
    return id;
}

void FakeTray::clear_menu(TrayMenuId menu) {
    std::lock_guard<std::mutex> l(mutex_);
    // The items are erased from the table as well, so their ids no longer answer item() or click.
    // The menu's title stays.
    for (TrayItemId id : menus_[menu]) items_.erase(id);
    menus_[menu].clear();
}

void FakeTray::set_label(TrayItemId item, const std::string& label) {
    std::lock_guard<std::mutex> l(mutex_);
    // The setters ignore ids that are unknown or were cleared.
    if (auto it = items_.find(item); it != items_.end()) it->second.spec.label = label;
}

void FakeTray::set_enabled(TrayItemId item, bool enabled) {
    std::lock_guard<std::mutex> l(mutex_);
    if (auto it = items_.find(item); it != items_.end()) it->second.spec.enabled = enabled;
}

void FakeTray::set_checked(TrayItemId item, bool checked) {
    std::lock_guard<std::mutex> l(mutex_);
    if (auto it = items_.find(item); it != items_.end()) it->second.spec.checked = checked;
}

void FakeTray::show() {
    std::lock_guard<std::mutex> l(mutex_);
    shown = true;
}

std::vector<FakeTray::Item> FakeTray::items(TrayMenuId menu) {
    std::lock_guard<std::mutex> l(mutex_);
    std::vector<Item> out;
    for (TrayItemId id : menus_[menu]) out.push_back(items_[id]);
    return out;
}

std::optional<FakeTray::Item> FakeTray::find(const std::string& label, TrayMenuId menu) {
    for (auto& i : items(menu)) {
        if (!i.separator && i.spec.label == label) return i;
    }
    return std::nullopt;
}

std::optional<FakeTray::Item> FakeTray::item(TrayItemId id) {
    std::lock_guard<std::mutex> l(mutex_);
    auto it = items_.find(id);
    if (it == items_.end()) return std::nullopt;
    return it->second;
}

std::vector<std::string> FakeTray::labels(TrayMenuId menu) {
    std::vector<std::string> out;
    // Separators appear as "---", so a test can compare a whole menu's layout in one list.
    for (auto& i : items(menu)) out.push_back(i.separator ? "---" : i.spec.label);
    return out;
}

std::string FakeTray::menu_title(TrayMenuId menu) {
    std::lock_guard<std::mutex> l(mutex_);
    return menu_titles_[menu];
}

bool FakeTray::click(TrayItemId id) {
    TrayAction action;
    std::string label;
    {
        std::lock_guard<std::mutex> l(mutex_);
        auto it = items_.find(id);
        if (it == items_.end() || !it->second.spec.action) return false;
        action = it->second.spec.action;
        label = it->second.spec.label;
    }
    // The action runs after the lock is released, so it can call back into this tray without
    // deadlocking on mutex_. It gets the label as it stood at the click.
    action(label);
    return true;
}

}  // namespace voxtrel::platform
