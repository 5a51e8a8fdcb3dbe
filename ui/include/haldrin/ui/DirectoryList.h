#pragma once

#include <QTreeWidget>
#include <string>
#include <vector>

#include "haldrin/base/Failure.h"

class QKeyEvent;

namespace haldrin::ui {

// `path` as an absolute folder path with single separators and no trailing one except at "/";
// "." and ".." are resolved by name. A relative path is taken from the current directory.
std::string normalizeFolderPath(const std::string& path);

// The directory list: the chain of folders from "/" down to the open folder, each shown open
// and indented one step further, then the open folder's subfolders in listing order. A click
// only highlights an entry; a double-click, or Enter on the highlighted entry, opens it.
// Paths are kept as their bytes, whatever the entries' texts show.
class DirectoryList : public QTreeWidget {
    Q_OBJECT

  public:
    // Opens no folder until a path is set.
    explicit DirectoryList(QWidget* parent = nullptr);

    // The open folder: no trailing separator except at "/". Empty if none could be opened.
    const std::string& path() const noexcept { return path_; }

    // Opens the folder `folder` (with or without a trailing separator, or a volume root) and
    // raises pathChanged at once if that changed the path. Throws Failure, changing nothing,
    // when the folder cannot be listed.
    void setPath(const std::string& folder);

  signals:
    // The open folder changed, by code or by the user.
    void pathChanged();
    // The user opened an entry that could not be listed; the list stays as it was.
    void openFailed(const haldrin::Failure& failure);

  protected:
    void keyPressEvent(QKeyEvent* event) override;
    // Nothing can be folded, so no entry shows a fold mark.
    void drawBranches(QPainter*, const QRect&, const QModelIndex&) const override {}

  private:
    void openEntry(QTreeWidgetItem* item);
    void showFolder(const std::string& folder, const std::vector<std::string>& subfolders);

    std::string path_;
};

}  // namespace haldrin::ui
