#include "haldrin/ui/DirectoryList.h"

#include <QHeaderView>
#include <QKeyEvent>
#include <QStyle>
#include <filesystem>
#include <string_view>
#include <system_error>

#include "haldrin/core/PathRules.h"
#include "haldrin/platform/Listing.h"
#include "haldrin/ui/Controls.h"

namespace haldrin::ui {
namespace {

constexpr int kPathRole = Qt::UserRole;
constexpr core::PathStyle kStyle = core::kHostPathStyle;

bool isFolder(const std::string& parent, const DirEntry& entry) {
    if (entry.type == EntryType::Folder) return true;
    if (entry.type != EntryType::Symlink) return false;
    return platform::IsFolder(core::ChildFolder(parent, entry.name, kStyle));
}

// The current folder as UTF-8 (a narrow std::filesystem string is the ANSI code page on
// Windows), or nothing where it cannot be read.
std::string currentFolder() {
    std::error_code error;
    const std::u8string current = std::filesystem::current_path(error).u8string();
    return error ? std::string() : std::string(current.begin(), current.end());
}

// The folders directly in `folder` that the list shows: not the hidden ones, whose names start
// with a full stop.
std::vector<std::string> subfoldersOf(const std::string& folder) {
    std::vector<std::string> names;
    for (const DirEntry& entry : platform::ListFolder(folder)) {
        if (!entry.name.empty() && entry.name.front() != '.' && isFolder(folder, entry)) {
            names.push_back(entry.name);
        }
    }
    return names;
}

QTreeWidgetItem* makeItem(const std::string& path, const std::string& label, const QIcon& icon) {
    auto* item = new QTreeWidgetItem(QStringList(toQt(label)));
    item->setIcon(0, icon);
    item->setData(0, kPathRole, QByteArray::fromStdString(path));
    return item;
}

}  // namespace

std::string normalizeFolderPath(const std::string& path) {
    return core::NormalFolderPath(path, currentFolder(), kStyle);
}

DirectoryList::DirectoryList(QWidget* parent) : QTreeWidget(parent) {
    setColumnCount(1);
    header()->hide();
    setRootIsDecorated(false);
    setItemsExpandable(false);
    setExpandsOnDoubleClick(false);
    setUniformRowHeights(true);
    setIndentation(12);
    setSelectionMode(QAbstractItemView::SingleSelection);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    connect(this, &QTreeWidget::itemDoubleClicked, this,
            [this](QTreeWidgetItem* item) { openEntry(item); });
}

void DirectoryList::setPath(const std::string& folder) {
    const std::string normal = normalizeFolderPath(folder);
    showFolder(normal, subfoldersOf(normal));
    // Opening the same folder again redraws its list but emits nothing. path_ is set before the
    // signal because receivers read it through path().
    if (normal != path_) {
        path_ = normal;
        emit pathChanged();
    }
}

void DirectoryList::showFolder(const std::string& folder,
                               const std::vector<std::string>& subfolders) {
    clear();
    const QIcon openIcon = style()->standardIcon(QStyle::SP_DirOpenIcon);
    const QIcon closedIcon = style()->standardIcon(QStyle::SP_DirClosedIcon);

    // The root ("/", "C:\\"), then one item for each folder below it, shown by its name.
    const std::vector<std::string> chain = core::FolderChain(folder, kStyle);
    QTreeWidgetItem* open = makeItem(chain.front(), chain.front(), openIcon);
    addTopLevelItem(open);
    for (std::size_t i = 1; i < chain.size(); ++i) {
        const std::string& above = chain[i - 1];
        const std::size_t from =
            above.size() + (core::IsPathSeparator(above.back(), kStyle) ? 0 : 1);
        auto* next = makeItem(chain[i], chain[i].substr(from), openIcon);
        open->addChild(next);
        open = next;
    }
    for (const std::string& name : subfolders) {
        open->addChild(makeItem(core::ChildFolder(folder, name, kStyle), name, closedIcon));
    }
    expandAll();
    setCurrentItem(open);
    scrollToItem(open);
}

void DirectoryList::openEntry(QTreeWidgetItem* item) {
    if (item == nullptr) return;
    try {
        // A Failure becomes a signal here, since this runs from an event handler and Qt does not
        // support exceptions passing through its event loop.
        setPath(item->data(0, kPathRole).toByteArray().toStdString());
    } catch (const Failure& failure) {
        emit openFailed(failure);
    }
}

void DirectoryList::keyPressEvent(QKeyEvent* event) {
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
        openEntry(currentItem());
        event->accept();
        return;
    }
    QTreeWidget::keyPressEvent(event);
}

}  // namespace haldrin::ui
