/*
 * Shows one open folder as a tree: the chain of folders from "/" down to it with open icons, then
 * its visible subfolders with closed ones. setPath normalizes the path, reads the subfolders and
 * has showFolder draw them. A double click or Enter on an item feeds the path stored in that item
 * back into setPath. Reading comes before drawing, so a listing that throws leaves both the tree
 * and the open path as they were.
 */
#include "haldrin/ui/DirectoryList.h"

#include <sys/stat.h>

#include <QHeaderView>
#include <QKeyEvent>
#include <QStyle>
#include <filesystem>
#include <string_view>
#include <system_error>

#include "haldrin/platform/Listing.h"
#include "haldrin/ui/Controls.h"

namespace haldrin::ui {
namespace {

// Each item carries its full path as bytes under this role, because its label may not convert back
// to the same name.
constexpr int kPathRole = Qt::UserRole;

bool isFolder(const std::string& parent, const DirEntry& entry) {
    if (entry.type == EntryType::Folder) return true;
    if (entry.type != EntryType::Symlink) return false;
    struct stat target {};
    const std::string path = (parent == "/" ? parent : parent + '/') + entry.name;
    // stat follows the link, so a link to a folder counts as one, while a dangling link does not.
    return ::stat(path.c_str(), &target) == 0 && S_ISDIR(target.st_mode);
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

// Works on the text alone and never asks whether the path exists; ".." drops the part before it
// even where that is a symbolic link, and at the root it has no effect. "/a/./b//../c/" gives the
// parts a, b, then a, then a, c, so the result is "/a/c". The result starts with "/" and, except
// for the root, does not end with one.
std::string normalizeFolderPath(const std::string& path) {
    std::string absolute = path;
    if (absolute.empty() || absolute.front() != '/') {
        std::error_code error;
        const std::string current = std::filesystem::current_path(error).string();
        absolute = (error ? std::string() : current) + '/' + absolute;
    }
    // The parts are views into `absolute`, which must stay unchanged until `normal` has been put
    // together.
    std::vector<std::string_view> parts;
    std::string_view rest(absolute);
    while (!rest.empty()) {
        const std::size_t slash = rest.find('/');
        const std::string_view part = rest.substr(0, slash);
        rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            if (!parts.empty()) parts.pop_back();
            continue;
        }
        parts.push_back(part);
    }
    if (parts.empty()) return "/";
    std::string normal;
    for (std::string_view part : parts) {
        normal += '/';
        normal += part;
    }
    return normal;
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
    // This deletes the old items, including the one that was just activated, so callers must hand
    // in the path as a copy and not keep the item.
    clear();
    const QIcon openIcon = style()->standardIcon(QStyle::SP_DirOpenIcon);
    const QIcon closedIcon = style()->standardIcon(QStyle::SP_DirClosedIcon);

    QTreeWidgetItem* open = makeItem("/", "/", openIcon);
    addTopLevelItem(open);
    std::size_t start = 1;
    // For "/usr/lib" the first round takes 1 to 4 and adds "/usr" labelled "usr", the second takes
    // 5 to 8 and adds "/usr/lib" labelled "lib"; start is then 9 and the loop ends. For "/" it
    // does not run.
    while (start < folder.size()) {
        std::size_t end = folder.find('/', start);
        if (end == std::string::npos) end = folder.size();
        auto* next = makeItem(folder.substr(0, end), folder.substr(start, end - start), openIcon);
        open->addChild(next);
        open = next;
        start = end + 1;
    }
    const std::string prefix = folder == "/" ? folder : folder + '/';
    for (const std::string& name : subfolders) {
        open->addChild(makeItem(prefix + name, name, closedIcon));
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
