// A pop-up menu of keyed, checkable, nested items with images, over QMenu
// (the interface of Rimbo's IRimboMenu): items are added with a parent
// index (0: top level), sets of items are stored under a name and
// restored, and a chosen item reports its index to `on_click`. Item
// indexes count from 1; 0 means none.
#pragma once

#include <QIcon>
#include <QMenu>
#include <QPoint>
#include <QPalette>
#include <QPointer>
#include <QString>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

class QWidget;

namespace cvn::halvin {

class PopupMenu {
public:
    struct Item {
        QString caption;  // "-": a separator
        QString key;
        std::int32_t parent = 0;
        std::int32_t image = -1;  // index into the image list, -1: none
        bool checked = false;
        bool enabled = true;
    };

    explicit PopupMenu(QWidget* owner);
    ~PopupMenu();
    PopupMenu(const PopupMenu&) = delete;
    PopupMenu& operator=(const PopupMenu&) = delete;

    void SetImageList(std::vector<QIcon> images) { images_ = std::move(images); dirty_ = true; }
    void SetDisabledImageList(std::vector<QIcon> images) { disabled_ = std::move(images); dirty_ = true; }
    void SetOwner(QWidget* owner);
    // The colours of the menu (and of its submenus); the style's without.
    void SetPalette(const QPalette& palette) {
        palette_ = palette;
        dirty_ = true;
    }
    void Clear();
    // The new item's index; a parent that is no item puts it at top level.
    std::int32_t AddItem(const QString& caption, std::int32_t parent, std::int32_t image, bool checked, bool enabled,
                         const QString& key);
    void Store(const QString& name);
    // False (the items unchanged) when nothing is stored under that name.
    bool Restore(const QString& name);
    // Pops the menu up at `global` (the pointer's position when omitted)
    // without waiting for a choice.
    void Show(std::optional<QPoint> global = std::nullopt);
    void SetChecked(const QString& key, bool checked);
    bool Checked(const QString& key) const;
    std::int32_t IndexOfKey(const QString& key) const;
    QString KeyOfIndex(std::int32_t index) const;
    // As the user choosing the item: on_click(index).
    void Click(std::int32_t index);
    std::int32_t count() const { return static_cast<std::int32_t>(items_.size()); }

    // The current items as a menu (built again after every change).
    QMenu* menu();
    std::function<void(std::int32_t)> on_click;

private:
    QIcon icon_of(const Item& item) const;
    void build();

    QWidget* owner_ = nullptr;
    std::vector<QIcon> images_, disabled_;
    std::vector<Item> items_;
    std::map<QString, std::vector<Item>> stored_;
    std::optional<QPalette> palette_;
    QPointer<QMenu> menu_;
    bool dirty_ = true;
};

}  // namespace cvn::halvin
