/*
 * Drives a DirectoryList with paths, mouse clicks and keys over folders made in a temporary tree,
 * and checks the path it reads back, the entries it shows and the signals it sends. The helpers
 * flatten the widget into lines of depth and text, build the expected chain in the same form, and
 * find and click entries. Qt Test runs the private slots as tests, filling the table for a slot
 * from its _data partner. Tests that watch pathChanged set a starting path first, so that change
 * is not counted.
 */
#include <QSignalSpy>
#include <QTest>
#include <QTreeWidgetItemIterator>
#include <filesystem>
#include <string>
#include <vector>

#include "Harness.h"
#include "TempTree.h"
#include "WindowTestMain.h"
#include "haldrin/ui/Controls.h"
#include "haldrin/ui/DirectoryList.h"

using haldrin::Failure;
using haldrin::testing::TempTree;
using haldrin::ui::DirectoryList;
using haldrin::ui::toQt;
using haldrin::uitest::fsPath;
using haldrin::uitest::kSep;
using haldrin::uitest::volumeRootOf;

namespace {

// Each entry as its depth (0 for the root) and its text, top to bottom.
QStringList Entries(const DirectoryList& list) {
    // The iterator takes a non-const widget, hence the cast; nothing is changed through it. It
    // goes depth first and also visits entries inside collapsed ones, so the result does not
    // depend on what is expanded.
    QStringList entries;
    for (QTreeWidgetItemIterator it(const_cast<DirectoryList*>(&list)); *it; ++it) {
        int depth = 0;
        for (const QTreeWidgetItem* up = (*it)->parent(); up; up = up->parent()) ++depth;
        entries << QString::number(depth) + QLatin1Char(' ') + (*it)->text(0);
    }
    return entries;
}

// The chain of entries from the root ("/", "C:\\") down to `folder`, as Entries gives them.
QStringList ChainTo(const std::string& folder) {
    // With "/tmp/x/top" the root is "/" and the rest splits into "tmp", "x" and "top", which gives
    // "0 /", "1 tmp", "2 x", "3 top". A folder that is itself a root gives the first line alone.
    const std::string root = volumeRootOf(folder);
    QStringList chain{QStringLiteral("0 ") + toQt(root)};
    int depth = 0;
    const QString below = toQt(folder.substr(root.size()));
    for (const QString& part : below.split(QLatin1Char(*kSep), Qt::SkipEmptyParts)) {
        chain << QString::number(++depth) + QLatin1Char(' ') + part;
    }
    return chain;
}

// Null when no entry has the text and also when several do, so a test cannot act on the wrong one
// of two entries with the same name.
QTreeWidgetItem* EntryNamed(DirectoryList& list, const QString& text) {
    const QList<QTreeWidgetItem*> found =
        list.findItems(text, Qt::MatchExactly | Qt::MatchRecursive);
    return found.size() == 1 ? found.front() : nullptr;
}

// Scrolling comes first because the rectangle is in viewport coordinates: for an entry out of view
// the centre would lie outside the viewport that the clicks are sent to.
QPoint CentreOf(DirectoryList& list, QTreeWidgetItem* item) {
    list.scrollToItem(item);
    return list.visualItemRect(item).center();
}

// As the windowing system delivers one: a press and release, then the double-click.
void DoubleClick(DirectoryList& list, QTreeWidgetItem* item) {
    const QPoint at = CentreOf(list, item);
    QTest::mouseClick(list.viewport(), Qt::LeftButton, {}, at);
    QTest::mouseDClick(list.viewport(), Qt::LeftButton, {}, at);
}

}  // namespace

// Because this Q_OBJECT class is defined in a .cpp, the file has to include its own .moc at the
// end.
class DirectoryListTest : public QObject {
    Q_OBJECT

  private slots:
    void pathIsReadBackInOneForm_data() {
        // "@" stands for the temporary folder, "~" for its drive without a separator ("C:").
        QTest::addColumn<QString>("given");
        QTest::addColumn<QString>("readBack");
#ifdef _WIN32
        QTest::newRow("drive root") << "C:\\"
                                    << "C:\\";
        QTest::newRow("drive root, small letter, forward slash") << "c:/"
                                                                 << "C:\\";
        QTest::newRow("doubled drive root") << "C:\\\\"
                                            << "C:\\";
        // A drive without a separator means the current directory on that drive, which the test
        // has set to "a" in the temporary folder.
        QTest::newRow("the drive alone: where the program stands on it") << "~"
                                                                         << "@\\a";
        QTest::newRow("trailing separator") << "@\\a\\"
                                            << "@\\a";
        QTest::newRow("no trailing separator") << "@\\a"
                                               << "@\\a";
        QTest::newRow("forward slashes") << "@/a/b/"
                                         << "@\\a\\b";
        QTest::newRow("doubled separator inside") << "@\\\\a\\\\b"
                                                  << "@\\a\\b";
        // The "." goes, "b\.." cancels out, and the last "b" loses its separator, which leaves
        // "a\b".
        QTest::newRow("dot and dot-dot") << "@\\a\\.\\b\\..\\b\\"
                                         << "@\\a\\b";
        QTest::newRow("relative to the current directory") << "b"
                                                           << "@\\a\\b";
        QTest::newRow("Japanese name") << "@\\配布先\\"
                                       << "@\\配布先";
#else
        QTest::newRow("root") << "/"
                              << "/";
        QTest::newRow("doubled root") << "//"
                                      << "/";
        QTest::newRow("trailing separator") << "@/a/"
                                            << "@/a";
        QTest::newRow("no trailing separator") << "@/a"
                                               << "@/a";
        QTest::newRow("doubled separator inside") << "@//a//b"
                                                  << "@/a/b";
        // The "." goes, "b/.." cancels out, and the last "b" loses its separator, which leaves
        // "a/b".
        QTest::newRow("dot and dot-dot") << "@/a/./b/../b/"
                                         << "@/a/b";
        QTest::newRow("relative to the current directory") << "b"
                                                           << "@/a/b";
        QTest::newRow("Japanese name") << "@/配布先/"
                                       << "@/配布先";
#endif
    }

    void pathIsReadBackInOneForm() {
        QFETCH(QString, given);
        QFETCH(QString, readBack);
        haldrin::testing::CurrentDirectoryGuard cwd;
        TempTree tree;
        tree.folder("a/b");
        tree.folder("配布先");
        // The rows with a relative path count on this: "b" can resolve to "a/b" only while the
        // program stands in "a".
        std::filesystem::current_path(fsPath(tree.path("a")));
        const QString root = toQt(tree.path());
        // The root without its last character: "C:\" becomes "C:".
        const QString drive = toQt(volumeRootOf(tree.path())).chopped(1);
        DirectoryList list;
        // Starts from the temporary folder itself, which no row expects back, so a second setPath
        // that did nothing would fail the comparison.
        list.setPath(tree.path());

        list.setPath(
            given.replace(QLatin1Char('@'), root).replace(QLatin1Char('~'), drive).toStdString());

        QCOMPARE(toQt(list.path()), readBack.replace(QLatin1Char('@'), root));
    }

    void showsTheChainThenTheVisibleSubfoldersInListingOrder() {
        TempTree tree;
#ifdef _WIN32
        // Names differ in case only on a case-sensitive disk; links to folders need a privilege.
        const std::vector<const char*> folders{"top/b", "top/Ab",      "top/a",
                                               "top/C", "top/.hidden", "top/C/deep"};
        const std::vector<const char*> listed{"a", "Ab", "b", "C"};
#else
        const std::vector<const char*> folders{"top/b", "top/A",       "top/a",
                                               "top/C", "top/.hidden", "top/C/deep"};
        // Letter case does not separate names ("b" stands before "C"), and between names equal but
        // for case the capital comes first. The hidden folder, the file, the link to a file and
        // the nested "deep" must not appear, while the link to a folder counts as a folder.
        const std::vector<const char*> listed{"A", "a", "b", "C", "link"};
#endif
        for (const char* name : folders) tree.folder(name);
        tree.file("top/file.txt", "not a folder");
#ifndef _WIN32
        // A relative target is resolved from the folder that holds the link, so "b" here means
        // "top/b".
        std::filesystem::create_directory_symlink("b", tree.path("top/link"));
        std::filesystem::create_symlink("file.txt", tree.path("top/filelink"));
#endif
        DirectoryList list;

        list.setPath(tree.path("top"));

        QStringList expected = ChainTo(tree.path("top"));
        // The chain starts at depth 0, so its length is the depth of the children of its last
        // entry: four entries take depths 0 to 3, and the subfolders of "top" stand at 4.
        const QString below = QString::number(expected.size()) + QLatin1Char(' ');
        for (const char* name : listed) expected << below + name;
        QCOMPARE(Entries(list), expected);
        QCOMPARE(list.currentItem()->text(0), QStringLiteral("top"));
    }

    void pathChangedIsSignalledOnceAtOnceWhenThePathChanges() {
        TempTree tree;
        tree.folder("a/b");
        DirectoryList list;
        list.setPath(tree.path("a"));
        std::vector<std::string> seen;
        // The slot reads the path while the signal is being delivered, so the test also shows that
        // path() already gives the new folder by then. No event loop runs before the checks, so a
        // queued signal would be missed.
        connect(&list, &DirectoryList::pathChanged, &list, [&] { seen.push_back(list.path()); });

        // The same folder spelled with a trailing separator is no change and must stay silent.
        list.setPath(tree.path("a/"));
        QVERIFY(seen.empty());
        list.setPath(tree.path("a/b"));
        QCOMPARE(seen, std::vector<std::string>{tree.path("a/b")});
    }

    void aFolderThatCannotBeListedChangesNothing() {
        TempTree tree;
        tree.folder("a/b");
        DirectoryList list;
        list.setPath(tree.path("a"));
        const QStringList before = Entries(list);
        QSignalSpy changes(&list, &DirectoryList::pathChanged);

        // Both kinds of failure are tried, a path that does not exist and one that is a plain
        // file. The checks after them show that the path, the entries and the signal count are as
        // they were before the throw.
        QVERIFY_THROWS_EXCEPTION(Failure, list.setPath(tree.path("missing")));
        tree.file("plain", "");
        QVERIFY_THROWS_EXCEPTION(Failure, list.setPath(tree.path("plain")));

        QCOMPARE(list.path(), tree.path("a"));
        QCOMPARE(Entries(list), before);
        QCOMPARE(changes.size(), 0);
    }

    void aClickHighlightsADoubleClickOrEnterOpens() {
        TempTree tree;
        tree.folder("top/one/inner");
        tree.folder("top/two");
        DirectoryList list;
        // The clicks go to positions in the viewport, so the list needs a real size and has to be
        // shown.
        list.resize(281, 400);
        list.show();
        list.setPath(tree.path("top"));
        QSignalSpy changes(&list, &DirectoryList::pathChanged);

        QTreeWidgetItem* two = EntryNamed(list, QStringLiteral("two"));
        QVERIFY(two);
        QTest::mouseClick(list.viewport(), Qt::LeftButton, {}, CentreOf(list, two));
        QCOMPARE(list.currentItem(), two);
        QCOMPARE(list.path(), tree.path("top"));
        QCOMPARE(changes.size(), 0);

        DoubleClick(list, two);
        QCOMPARE(list.path(), tree.path("top/two"));
        // The double-click helper sends a single click first, so a count of one also shows that
        // this click opened nothing.
        QCOMPARE(changes.size(), 1);

        // Up the chain with the keyboard: highlight "top", then Enter.
        QTreeWidgetItem* top = EntryNamed(list, QStringLiteral("top"));
        list.setCurrentItem(top);
        // Making an entry current is not opening it: the path stays until Enter is pressed.
        QCOMPARE(list.path(), tree.path("top/two"));
        QTest::keyClick(&list, Qt::Key_Return);
        QCOMPARE(list.path(), tree.path("top"));
        QCOMPARE(changes.size(), 2);
    }

    void openingAFolderThatHasGoneReportsItAndStays() {
        TempTree tree;
        tree.folder("top/gone");
        DirectoryList list;
        list.resize(281, 400);
        list.show();
        list.setPath(tree.path("top"));
        std::vector<std::string> failedPaths;
        connect(&list, &DirectoryList::openFailed, &list,
                [&](const Failure& failure) { failedPaths.push_back(failure.path()); });
        // The folder goes after the list has read it, so its entry is still there to be
        // double-clicked. Opening by mouse reports the failure through openFailed, where a direct
        // setPath throws.
        std::filesystem::remove(fsPath(tree.path("top/gone")));

        QTreeWidgetItem* gone = EntryNamed(list, QStringLiteral("gone"));
        QVERIFY(gone);
        DoubleClick(list, gone);

        QCOMPARE(failedPaths, std::vector<std::string>{tree.path("top/gone")});
        QCOMPARE(list.path(), tree.path("top"));
    }
};

HALDRIN_WINDOW_TEST_MAIN(DirectoryListTest)
#include "DirectoryListTest.moc"
