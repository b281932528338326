/*
 * Keeps a flat list of menu items and turns it into a QMenu only when one is wanted. Items are
 * numbered from 1 and name their parent by its number, with 0 for the top level. Changes to the
 * list set dirty_, and menu(), which Show also uses, rebuilds when that is set or no menu exists.
 * A chosen entry comes back through Click to on_click as its item number.
 */
#include "PopupMenu.h"

#include <QAction>
#include <QCursor>
#include <QMenu>

#include <optional>

namespace cvn::halvin {

PopupMenu::PopupMenu(QWidget* owner) : owner_(owner) {}

PopupMenu::~PopupMenu() { delete menu_.data(); }

void PopupMenu::SetOwner(QWidget* owner) {
    owner_ = owner;
    dirty_ = true;
}

void PopupMenu::Clear() {
    items_.clear();
    dirty_ = true;
}

std::int32_t PopupMenu::AddItem(const QString& caption, std::int32_t parent, std::int32_t image, bool checked,
                                bool enabled, const QString& key) {
    // A parent must already be in the list, otherwise the item goes to the top level: with three
    // items, parent 4 becomes 0. Parents therefore come before their children, which lets build()
    // work in one pass.
    if (parent < 0 || parent > count()) parent = 0;
    items_.push_back(Item{caption, key, parent, image, checked, enabled});
    dirty_ = true;
    return count();
}

void PopupMenu::Store(const QString& name) { stored_[name] = items_; }

bool PopupMenu::Restore(const QString& name) {
    const auto it = stored_.find(name);
    if (it == stored_.end()) return false;
    items_ = it->second;
    dirty_ = true;
    return true;
}

void PopupMenu::SetChecked(const QString& key, bool checked) {
    // Items sharing a key all change here, whereas Checked looks only at the first of them.
    for (Item& i : items_)
        if (!key.isEmpty() && i.key == key) i.checked = checked;
    dirty_ = true;
}

bool PopupMenu::Checked(const QString& key) const {
    const std::int32_t i = IndexOfKey(key);
    return i > 0 && items_[std::size_t(i - 1)].checked;
}

std::int32_t PopupMenu::IndexOfKey(const QString& key) const {
    if (key.isEmpty()) return 0;
    for (std::size_t i = 0; i < items_.size(); ++i)
        if (items_[i].key == key) return static_cast<std::int32_t>(i + 1);
    return 0;
}

QString PopupMenu::KeyOfIndex(std::int32_t index) const {
    if (index < 1 || index > count()) return {};
    return items_[std::size_t(index - 1)].key;
}

void PopupMenu::Click(std::int32_t index) {
    if (on_click) on_click(index);
}

QIcon PopupMenu::icon_of(const Item& item) const {
    // Image numbers start at 0, unlike item numbers; one outside the list means no icon.
    if (item.image < 0 || std::size_t(item.image) >= images_.size()) return {};
    QIcon icon = images_[std::size_t(item.image)];
    if (std::size_t(item.image) < disabled_.size())
        for (const QSize& s : disabled_[std::size_t(item.image)].availableSizes())
            icon.addPixmap(disabled_[std::size_t(item.image)].pixmap(s), QIcon::Disabled);
    return icon;
}

void PopupMenu::build() {
    // The menu is rebuilt whole; the one before may be the sender of the
    // click that changed the items, so it goes once that signal returns.
    if (menu_) {
        menu_->hide();
        menu_->deleteLater();
    }
    menu_ = new QMenu(owner_);
    if (palette_) menu_->setPalette(*palette_);
    // Both vectors are indexed by item number, slot 0 being the menu itself. If item 2 has parent
    // 1, has_children[1] is set, so item 1 becomes a submenu in submenus[1] and item 2 is added to
    // it.
    std::vector<QMenu*> submenus(items_.size() + 1, nullptr);
    submenus[0] = menu_;
    std::vector<bool> has_children(items_.size() + 1, false);
    for (const Item& i : items_) has_children[std::size_t(i.parent)] = true;
    for (std::size_t n = 0; n < items_.size(); ++n) {
        const Item& item = items_[n];
        QMenu* into = submenus[std::size_t(item.parent)];
        // A separator never gets a submenu, so items that name one as their parent land in the top
        // menu.
        if (!into) into = menu_;
        if (item.caption == "-") {
            into->addSeparator();
            continue;
        }
        const auto index = static_cast<std::int32_t>(n + 1);
        if (has_children[n + 1]) {
            QMenu* sub = into->addMenu(icon_of(item), item.caption);
            sub->setEnabled(item.enabled);
            submenus[n + 1] = sub;
            continue;
        }
        QAction* a = into->addAction(icon_of(item), item.caption);
        a->setData(item.key);
        a->setEnabled(item.enabled);
        a->setCheckable(item.checked);
        a->setChecked(item.checked);
        // Only entries without children are connected, so opening a submenu reports no click.
        QObject::connect(a, &QAction::triggered, [this, index] { Click(index); });
    }
    dirty_ = false;
}

QMenu* PopupMenu::menu() {
    if (dirty_ || !menu_) build();
    return menu_;
}

// popup() returns at once; the choice arrives later through on_click.
void PopupMenu::Show(std::optional<QPoint> global) { menu()->popup(global ? *global : QCursor::pos()); }

}  // namespace cvn::halvin
