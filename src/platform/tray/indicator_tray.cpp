/*
 * Shows the application's tray entry through libayatana-appindicator, with GtkMenu widgets as its
 * menus. Every public call takes its id at once and wraps its GTK work in a closure passed to
 * apply. apply runs the closure inline on the main thread when nothing is waiting; otherwise it
 * queues the closure, and an idle source or the next main-thread call drains the queue in order.
 * menus_ and items_ map ids to widgets and are touched only from those closures. A menu click
 * reaches on_activate, which looks up the item's action and queues it with apply_later.
 */
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "platform/tray/tray.h"
#include "support/callback_guard.h"
#include "support/log.h"

namespace voxtrel::platform {

namespace {

// The status item over D-Bus (StatusNotifierItem) with a GtkMenu exported as its menu. Ids are
// handed out at call time; the GTK work of every call runs on the main thread, in call order.
class IndicatorTray : public Tray {
public:
    // The constructing thread becomes main_thread_, the only thread on which apply runs work
    // inline. The root menu's floating reference is sunk, so menus_ owns it.
    IndicatorTray() : main_thread_(std::this_thread::get_id()) {
        indicator_ = app_indicator_new("voxtrel", "audio-input-microphone", APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
        app_indicator_set_title(indicator_, "Voxtrel");
        GtkWidget* root_menu = gtk_menu_new();
        g_object_ref_sink(root_menu);
        menus_[root] = root_menu;
        app_indicator_set_menu(indicator_, GTK_MENU(root_menu));
    }

    bool set_icon_file(const std::string& path) override {
        GError* error = nullptr;
        // The image is loaded only to learn whether it can be. The indicator gets the path, and a
        // failed load returns false at once with nothing queued.
        GdkPixbuf* pixbuf = gdk_pixbuf_new_from_file(path.c_str(), &error);
        if (!pixbuf) {
            if (error) g_error_free(error);
            return false;
        }
        g_object_unref(pixbuf);
        apply([this, path] { app_indicator_set_icon_full(indicator_, path.c_str(), "Voxtrel"); });
        return true;
    }

    void set_title(const std::string& text) override {
        // The text goes in as both the indicator's label and its guide.
        apply([this, text] { app_indicator_set_label(indicator_, text.c_str(), text.c_str()); });
    }

    TrayMenuId new_menu(const std::string& title) override {
        // Menus and items draw from one counter that starts at 1, so no id repeats and none equals
        // root.
        TrayMenuId id = next_id();
        (void)title;  // submenus show their parent item's label; GTK keeps no menu title
        apply([this, id] {
            GtkWidget* menu = gtk_menu_new();
            g_object_ref_sink(menu);
            menus_[id] = menu;
        });
        return id;
    }

    TrayItemId add_item(TrayMenuId menu, TrayItemSpec spec) override {
        TrayItemId id = next_id();
        apply([this, id, menu, spec = std::move(spec)]() mutable { create_item(id, menu, std::move(spec)); });
        return id;
    }

    TrayItemId add_separator(TrayMenuId menu) override {
        TrayItemId id = next_id();
        apply([this, id, menu] {
            auto m = menus_.find(menu);
            if (m == menus_.end()) return;
            GtkWidget* w = gtk_separator_menu_item_new();
            gtk_widget_show(w);
            gtk_menu_shell_append(GTK_MENU_SHELL(m->second), w);
            // A separator has no handler and no action, so clicks and set_checked pass over it,
            // while set_label skips it by its widget type.
            items_[id] = Item{w, menu, 0, nullptr, false};
        });
        return id;
    }

    void clear_menu(TrayMenuId menu) override {
        apply([this, menu] {
            // Only the items whose menu is this one are destroyed; the menu itself stays in menus_
            // and can take new items.
            for (auto it = items_.begin(); it != items_.end();) {
                if (it->second.menu == menu) {
                    gtk_widget_destroy(it->second.widget);
                    it = items_.erase(it);
                } else {
                    ++it;
                }
            }
        });
    }

    void set_label(TrayItemId item, const std::string& label) override {
        apply([this, item, label] {
            if (auto* i = find(item); i && !GTK_IS_SEPARATOR_MENU_ITEM(i->widget)) {
                gtk_menu_item_set_label(GTK_MENU_ITEM(i->widget), label.c_str());
            }
        });
    }

    void set_enabled(TrayItemId item, bool enabled) override {
        apply([this, item, enabled] {
            if (auto* i = find(item)) gtk_widget_set_sensitive(i->widget, enabled);
        });
    }

    void set_checked(TrayItemId item, bool checked) override {
        apply([this, item, checked] {
            if (auto* i = find(item); i && i->checkable) set_active_quietly(*i, checked);
        });
    }

    void show() override {
        apply([this] { app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE); });
    }

private:
    struct Item {
        GtkWidget* widget;
        TrayMenuId menu;
        gulong handler;
        std::shared_ptr<TrayAction> action;
        bool checkable;
    };
    struct Click {
        IndicatorTray* tray;
        TrayItemId id;
    };

    TrayItemId next_id() {
        // Ids are handed out on the calling thread, so the counter shares the queue's mutex.
        std::lock_guard<std::mutex> l(queue_mutex_);
        return next_id_++;
    }

    Item* find(TrayItemId id) {
        auto it = items_.find(id);
        return it == items_.end() ? nullptr : &it->second;
    }

    // Setting a check item's state emits "activate": keep that from looking like a click.
    static void set_active_quietly(Item& item, bool active) {
        // A zero handler means none is connected yet, which is the case while create_item sets the
        // first state.
        if (item.handler) g_signal_handler_block(item.widget, item.handler);
        gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(item.widget), active);
        if (item.handler) g_signal_handler_unblock(item.widget, item.handler);
    }

    void create_item(TrayItemId id, TrayMenuId menu, TrayItemSpec spec) {
        auto m = menus_.find(menu);
        if (m == menus_.end()) return;
        GtkWidget* w = spec.checkable ? gtk_check_menu_item_new_with_label(spec.label.c_str())
                                      : gtk_menu_item_new_with_label(spec.label.c_str());
        // The action sits in a shared_ptr, so a click already queued can still run it after
        // clear_menu has erased the item.
        Item item{w, menu, 0, spec.action ? std::make_shared<TrayAction>(std::move(spec.action)) : nullptr,
                  spec.checkable};
        // The initial state is set before the activate handler is connected, so it raises no
        // click.
        if (spec.checkable) set_active_quietly(item, spec.checked);
        gtk_widget_set_sensitive(w, spec.enabled);
        // The submenu's new_menu must have been called before this add_item, since closures run in
        // call order. An unknown id leaves the item without a submenu.
        if (spec.submenu) {
            auto sub = menus_.find(*spec.submenu);
            if (sub != menus_.end()) gtk_menu_item_set_submenu(GTK_MENU_ITEM(w), sub->second);
        }
        // Each connection owns a heap-allocated Click, which the destroy notify frees when the
        // handler goes. The Click names the item by id, so a click finds whatever items_ holds at
        // that moment.
        item.handler = g_signal_connect_data(
            w, "activate", G_CALLBACK(&IndicatorTray::on_activate), new Click{this, id},
            [](gpointer data, GClosure*) { delete static_cast<Click*>(data); }, GConnectFlags(0));
        gtk_widget_show(w);
        gtk_menu_shell_append(GTK_MENU_SHELL(m->second), w);
        items_[id] = std::move(item);
    }

    static void on_activate(GtkMenuItem* widget, gpointer data) {
        support::guarded("tray: menu click", [&] { clicked(widget, static_cast<Click*>(data)); });
    }

    static void clicked(GtkMenuItem* widget, Click* click) {
        Item* item = click->tray->find(click->id);
        if (!item || !item->action) return;
        // The label is read from the widget at click time, so an earlier set_label is what the
        // action sees. A null label becomes empty.
        std::string label = gtk_menu_item_get_label(widget) ? gtk_menu_item_get_label(widget) : "";
        // Run the action from the main loop, not inside the menu's own signal: an action may
        // rebuild the very menu the click came from.
        auto action = item->action;
        // Unlike apply, apply_later queues the work even on the main thread.
        click->tray->apply_later([action, label] { (*action)(label); });
    }

    void apply(std::function<void()> op) {
        bool inline_now = false;
        {
            std::lock_guard<std::mutex> l(queue_mutex_);
            // Work runs inline only on the main thread with nothing queued, because running it now
            // otherwise would overtake earlier calls. Example: a worker's add_item is queued; the
            // main thread's set_label on that id then goes behind it and is drained at once, so
            // the item exists when its label is set.
            if (std::this_thread::get_id() == main_thread_ && queue_.empty()) {
                inline_now = true;
            } else {
                queue_.push_back(std::move(op));
                // Off the main thread the caller returns without waiting for the work to apply.
                if (std::this_thread::get_id() != main_thread_) {
                    schedule_locked();
                    return;
                }
            }
        }
        if (inline_now) {
            op();
            return;
        }
        drain();  // main thread behind queued work: run it all, in order, now
    }

    void apply_later(std::function<void()> op) {
        std::lock_guard<std::mutex> l(queue_mutex_);
        queue_.push_back(std::move(op));
        schedule_locked();
    }

    // The caller holds queue_mutex_. scheduled_ keeps at most one idle source pending, however
    // many operations are queued.
    void schedule_locked() {
        if (scheduled_) return;
        scheduled_ = true;
        g_idle_add_full(G_PRIORITY_DEFAULT, &IndicatorTray::on_idle, this, nullptr);
    }

    static gboolean on_idle(gpointer self) {
        auto* t = static_cast<IndicatorTray*>(self);
        {
            std::lock_guard<std::mutex> l(t->queue_mutex_);
            // The flag is cleared before draining, so work queued after drain's last empty check
            // schedules a new idle source instead of waiting.
            t->scheduled_ = false;
        }
        t->drain();
        return G_SOURCE_REMOVE;
    }

    void drain() {
        for (;;) {
            std::function<void()> op;
            {
                std::lock_guard<std::mutex> l(queue_mutex_);
                // The lock is released before an operation runs, so the operation may call apply
                // or apply_later without deadlocking, for instance a click action that rebuilds
                // its menu.
                if (queue_.empty()) return;
                op = std::move(queue_.front());
                queue_.pop_front();
            }
            support::guarded("tray: menu update", op);  // a failing one does not stop those queued behind it
        }
    }

    std::thread::id main_thread_;
    AppIndicator* indicator_ = nullptr;
    std::map<TrayMenuId, GtkWidget*> menus_;  // main thread only
    std::map<TrayItemId, Item> items_;        // main thread only
    std::mutex queue_mutex_;
    std::deque<std::function<void()>> queue_;
    bool scheduled_ = false;
    int next_id_ = 1;
};

}  // namespace

// The constructor takes the calling thread as the main thread, so call this from the GTK main
// thread.
std::shared_ptr<Tray> make_indicator_tray() { return std::make_shared<IndicatorTray>(); }

}  // namespace voxtrel::platform
