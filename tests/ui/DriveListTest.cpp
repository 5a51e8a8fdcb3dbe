#include <QSignalSpy>
#include <QTest>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "Harness.h"
#include "TempTree.h"
#include "UiTest.h"
#include "haldrin/ui/DriveList.h"

using haldrin::testing::TempTree;
using haldrin::ui::DriveList;
using haldrin::ui::Volume;

class DriveListTest : public QObject {
    Q_OBJECT

  private slots:
    void onlyUserVolumesAreListed_data() {
        QTest::addColumn<QString>("root");
        QTest::addColumn<QString>("type");
        QTest::addColumn<bool>("listed");
        QTest::newRow("root disk") << "/"
                                   << "ext4" << true;
        QTest::newRow("container root") << "/"
                                        << "overlay" << true;
        QTest::newRow("removable disk") << "/media/usb"
                                        << "vfat" << true;
        QTest::newRow("removable disk under /run") << "/run/media/me/USB"
                                                   << "exfat" << true;
        QTest::newRow("memory disk for temporary files") << "/tmp"
                                                         << "tmpfs" << true;
        QTest::newRow("processes") << "/proc"
                                   << "proc" << false;
        QTest::newRow("kernel objects") << "/sys"
                                        << "sysfs" << false;
        QTest::newRow("control groups") << "/sys/fs/cgroup"
                                        << "cgroup2" << false;
        QTest::newRow("devices") << "/dev"
                                 << "devtmpfs" << false;
        QTest::newRow("shared memory") << "/dev/shm"
                                       << "tmpfs" << false;
        QTest::newRow("run-time state") << "/run"
                                        << "tmpfs" << false;
        QTest::newRow("a user's run-time state") << "/run/user/1000"
                                                 << "tmpfs" << false;
        QTest::newRow("message queues elsewhere") << "/mnt/mq"
                                                  << "mqueue" << false;
        QTest::newRow("snap image") << "/snap/core/1"
                                    << "squashfs" << false;
        QTest::newRow("a name that only starts like /proc") << "/procedures"
                                                            << "ext4" << true;
    }

    void onlyUserVolumesAreListed() {
        QFETCH(QString, root);
        QFETCH(QString, type);
        QFETCH(bool, listed);
        QCOMPARE(haldrin::ui::IsUserVolume(root.toStdString(), type.toStdString()), listed);
    }

    void theVolumeHoldingAPathIsTheDeepestRootAboveIt_data() {
        QTest::addColumn<QString>("path");
        QTest::addColumn<int>("index");  // -1: none
        QTest::newRow("root itself") << "/" << 0;
        QTest::newRow("a folder on the root disk") << "/home/me" << 0;
        QTest::newRow("a mount point") << "/media/usb" << 1;
        QTest::newRow("inside a mount") << "/media/usb/docs" << 1;
        QTest::newRow("a sibling sharing the name's start") << "/media/usbx" << 0;
        QTest::newRow("a mount inside a mount") << "/media/usb/inner/x" << 2;
    }

    void theVolumeHoldingAPathIsTheDeepestRootAboveIt() {
        QFETCH(QString, path);
        QFETCH(int, index);
        const std::vector<Volume> volumes{
            {"/", ""}, {"/media/usb", "USB"}, {"/media/usb/inner", ""}};
        const std::size_t found = haldrin::ui::IndexOfVolumeHolding(volumes, path.toStdString());
        QCOMPARE(found == volumes.size() ? -1 : static_cast<int>(found), index);

        const std::vector<Volume> noRoot{{"/media/usb", ""}};
        QCOMPARE(haldrin::ui::IndexOfVolumeHolding(noRoot, "/home"), noRoot.size());
    }

    void theMachinesVolumesAreFoldersOnceEachAndHoldTheCurrentDirectory() {
        const std::vector<Volume> volumes = haldrin::ui::MountedVolumes();
        std::set<std::string> roots;
        for (const Volume& volume : volumes) {
            QVERIFY2(std::filesystem::is_directory(volume.rootPath), volume.rootPath.c_str());
            QVERIFY2(roots.insert(volume.rootPath).second, volume.rootPath.c_str());
        }
        const std::string current = std::filesystem::current_path().string();
        QVERIFY(haldrin::ui::IndexOfVolumeHolding(volumes, current) < volumes.size());
    }

    void opensOnTheCurrentDirectorysVolumeAndRaisesChangeOnlyForThePick() {
        haldrin::uitest::CurrentDirectoryGuard cwd;
        TempTree tree;
        tree.folder("one");
        tree.folder("two/sub");
        std::filesystem::current_path(tree.path("two/sub"));
        DriveList drives({{tree.path("one"), "ONE"}, {tree.path("two"), ""}});
        QSignalSpy changes(&drives, &DriveList::Change);

        QCOMPARE(drives.Drive(), tree.path("two"));
        QCOMPARE(drives.itemText(0), QString::fromStdString(tree.path("one") + "  [ONE]"));
        QCOMPARE(drives.itemText(1), QString::fromStdString(tree.path("two")));
        QVERIFY(!drives.isEditable());

        drives.ShowDriveOf(tree.path("one/x"));
        QCOMPARE(drives.Drive(), tree.path("one"));
        QCOMPARE(changes.size(), 0);

        drives.setFocus();
        QTest::keyClick(&drives, Qt::Key_Down);
        QCOMPARE(drives.Drive(), tree.path("two"));
        QCOMPARE(changes.size(), 1);
    }
};

HALDRIN_UI_TEST(DriveListTest)
#include "DriveListTest.moc"
