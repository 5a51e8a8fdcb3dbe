/*
 * Checks how mounted file systems become the volumes a user can pick from, and how the DriveList
 * widget shows and changes its choice. Tables of made-up mounts and paths feed isUserVolume,
 * userVolumes and indexOfVolumeHolding, so those results do not depend on the machine. One test
 * then reads the machine's real volumes, and the last works the widget over two temporary folders
 * given to it as volumes.
 */
#include <QSignalSpy>
#include <QTest>
#include <filesystem>
#include <string>
#include <vector>

#include "Harness.h"
#include "TempTree.h"
#include "WindowTestMain.h"
#include "haldrin/ui/DriveList.h"

using haldrin::testing::TempTree;
using haldrin::ui::DriveList;
using haldrin::ui::Mount;
using haldrin::ui::Volume;

class DriveListTest : public QObject {
    Q_OBJECT

  private slots:
    // Neither the root nor the type decides alone: tmpfs is listed at "/tmp" but not at "/run" or
    // "/dev/shm", and "/run/media/me/USB" is listed although it lies under "/run".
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
        // The place is an ordinary one, so here the type has to rule the mount out.
        QTest::newRow("message queues elsewhere") << "/mnt/mq"
                                                  << "mqueue" << false;
        QTest::newRow("snap image") << "/snap/core/1"
                                    << "squashfs" << false;
        // A prefix counts only up to a whole path component, so "/proc" must not catch
        // "/procedures".
        QTest::newRow("a name that only starts like /proc") << "/procedures"
                                                            << "ext4" << true;
    }

    void onlyUserVolumesAreListed() {
        QFETCH(QString, root);
        QFETCH(QString, type);
        QFETCH(bool, listed);
        QCOMPARE(haldrin::ui::isUserVolume(root.toStdString(), type.toStdString()), listed);
    }

    void theVolumeHoldingAPathIsTheDeepestRootAboveIt_data() {
        QTest::addColumn<QString>("path");
        QTest::addColumn<int>("index");  // -1: none
        QTest::newRow("root itself") << "/" << 0;
        QTest::newRow("a folder on the root disk") << "/home/me" << 0;
        QTest::newRow("a mount point") << "/media/usb" << 1;
        QTest::newRow("inside a mount") << "/media/usb/docs" << 1;
        // "/media/usb" is a prefix of the text but not a folder above it, so the path falls back
        // to "/", index 0.
        QTest::newRow("a sibling sharing the name's start") << "/media/usbx" << 0;
        // All three roots lie above this path; the longest, index 2, wins.
        QTest::newRow("a mount inside a mount") << "/media/usb/inner/x" << 2;
    }

    void theVolumeHoldingAPathIsTheDeepestRootAboveIt() {
        QFETCH(QString, path);
        QFETCH(int, index);
        const std::vector<Volume> volumes{
            {"/", ""}, {"/media/usb", "USB"}, {"/media/usb/inner", ""}};
        const std::size_t found = haldrin::ui::indexOfVolumeHolding(volumes, path.toStdString());
        // indexOfVolumeHolding says "none" by returning the size of the list, which is turned into
        // -1 for the table.
        QCOMPARE(found == volumes.size() ? -1 : static_cast<int>(found), index);

        // Without "/" in the list a path can have no volume. No row of the table covers that, so
        // it is checked here.
        const std::vector<Volume> noRoot{{"/media/usb", ""}};
        QCOMPARE(haldrin::ui::indexOfVolumeHolding(noRoot, "/home"), noRoot.size());
    }

    void theListIsTheUserVolumesOnceEachWithTheRootAlwaysFirst_data() {
        QTest::addColumn<std::vector<Mount>>("mounts");
        QTest::addColumn<QStringList>("listed");  // "root [name]" or "root"
        QTest::newRow("no mount at all (a build root)") << std::vector<Mount>{} << QStringList{"/"};
        // "/proc" is dropped as a kernel file system, and "/" is put in front without a name
        // although no mount has it.
        QTest::newRow("no mount at / (a chroot)")
            << std::vector<Mount>{{"/proc", "proc", "", true, true},
                                  {"/home", "ext4", "HOME", true, true}}
            << QStringList{"/", "/home [HOME]"};
        // The root moves to the front even when it is mounted later in the table, and keeps its
        // own name.
        QTest::newRow("/ mounted, named")
            << std::vector<Mount>{{"/media/usb", "vfat", "USB", true, true},
                                  {"/", "ext4", "system", true, true}}
            << QStringList{"/ [system]", "/media/usb [USB]"};
        // Four mounts give two entries, since a root that occurs twice is listed once.
        QTest::newRow("a root mounted twice, over itself")
            << std::vector<Mount>{{"/", "overlay", "", true, true},
                                  {"/data", "ext4", "DATA", true, true},
                                  {"/data", "ext4", "DATA", true, true},
                                  {"/", "ext4", "", true, true}}
            << QStringList{"/", "/data [DATA]"};
        // The CD fails by its fourth value, false for not ready, and "/etc/hosts" by its fifth,
        // false for a root that is not a folder. The two left after the kernel file systems come
        // out sorted, "/mnt/A" before "/mnt/b", against their order in the table.
        QTest::newRow("not ready, a file bound in place, kernel file systems")
            << std::vector<Mount>{{"/media/cd", "iso9660", "CD", false, true},
                                  {"/etc/hosts", "ext4", "", true, false},
                                  {"/sys", "sysfs", "", true, true},
                                  {"/run/user/1000", "tmpfs", "", true, true},
                                  {"/mnt/b", "ext4", "", true, true},
                                  {"/mnt/A", "ext4", "", true, true}}
            << QStringList{"/", "/mnt/A", "/mnt/b"};
    }

    void theListIsTheUserVolumesOnceEachWithTheRootAlwaysFirst() {
        QFETCH(std::vector<Mount>, mounts);
        QFETCH(QStringList, listed);
        QStringList shown;
        for (const Volume& volume : haldrin::ui::userVolumes(mounts)) {
            shown << QString::fromStdString(volume.rootPath +
                                            (volume.name.empty() ? "" : " [" + volume.name + "]"));
        }
        QCOMPARE(shown, listed);
    }

    void thisMachinesListStartsAtTheRootAndHoldsEveryPath() {
        const std::vector<Volume> volumes = haldrin::ui::mountedVolumes();
        QVERIFY(!volumes.empty());
#ifdef _WIN32
        // On Windows the logical drives, each by its root "X:\", in drive-letter order.
        for (std::size_t i = 0; i < volumes.size(); ++i) {
            const std::string& root = volumes[i].rootPath;
            QVERIFY2(root.size() == 3 && root.substr(1) == ":\\", root.c_str());
            // Strictly less, so a drive listed twice fails as well as one out of order.
            if (i > 0) QVERIFY(volumes[i - 1].rootPath < root);
        }
#else
        // Whatever this machine mounts, "/" is there, so every path has a volume.
        QCOMPARE(volumes.front().rootPath, std::string("/"));
#endif
        // The current directory serves as a path sure to exist on this machine; its UTF-8 bytes
        // are copied into the std::string that the lookup takes.
        const std::u8string current = std::filesystem::current_path().u8string();
        QVERIFY(haldrin::ui::indexOfVolumeHolding(
                    volumes, std::string(current.begin(), current.end())) < volumes.size());
    }

    void opensOnTheStartFoldersVolumeAndSignalsOnlyThePick() {
        TempTree tree;
        tree.folder("one");
        tree.folder("two/sub");
        // The start folder lies inside the second volume, so the widget must open on "two" and not
        // simply on its first entry.
        DriveList drives({{tree.path("one"), "ONE"}, {tree.path("two"), ""}}, tree.path("two/sub"));
        QSignalSpy changes(&drives, &DriveList::driveChosen);

        QCOMPARE(drives.drive(), tree.path("two"));
        QCOMPARE(drives.itemText(0), QString::fromStdString(tree.path("one") + "  [ONE]"));
        QCOMPARE(drives.itemText(1), QString::fromStdString(tree.path("two")));
        QVERIFY(!drives.isEditable());

        // Nothing was created at "one/x"; the volume is found from the path alone. Moving the
        // choice from code must not send driveChosen, or following the path shown elsewhere would
        // look like a pick by the user.
        drives.showDriveOf(tree.path("one/x"));
        QCOMPARE(drives.drive(), tree.path("one"));
        QCOMPARE(changes.size(), 0);

        drives.setFocus();
        // The Down key moves the closed box from "one" to "two", as a user would, and this change
        // must be signalled once.
        QTest::keyClick(&drives, Qt::Key_Down);
        QCOMPARE(drives.drive(), tree.path("two"));
        QCOMPARE(changes.size(), 1);
    }
};

HALDRIN_WINDOW_TEST_MAIN(DriveListTest)
#include "DriveListTest.moc"
