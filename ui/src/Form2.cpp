/*
 * Lets the user pick a destination folder from a drive list and a directory tree, and stores it in
 * module_.DestPath on OK. Picking a drive moves Dir1, and Dir1's Change signal rewrites the path
 * in Text1, whose text Command1Click then emits and saves. Cancel only closes the window, leaving
 * DestPath as it was.
 */
#include "haldrin/ui/Form2.h"

#include <QLineEdit>

#include "haldrin/ui/Controls.h"
#include "haldrin/ui/DirectoryList.h"

namespace haldrin::ui {

QString PathBoxText(const QString& directoryPath) {
    constexpr qsizetype kRootLength = 1;
    // Counts code points, so the root "/" stays as it is while "/srv" becomes "/srv/"; an empty
    // path stays empty.
    if (directoryPath.toUcs4().size() > kRootLength) return directoryPath + QChar('/');
    return directoryPath;
}

Form2::Form2(core::AppState& module, core::MessageBox& messages, std::vector<Volume> volumes)
    : module_(module), messages_(messages) {
    SetUpWindow(*this, "Form2", QStringLiteral("コピー先フォルダを選択してください。"),
                QSize(312, 320));

    Drive1 = Place(new DriveList(std::move(volumes), this), "Drive1", QRect(16, 16, 281, 20));
    Dir1 = Place(new DirectoryList(this), "Dir1", QRect(16, 48, 281, 174));
    Text1 = Place(MakePathBox(this), "Text1", QRect(16, 240, 281, 25));
    Command1 =
        Place(new PushButton(QStringLiteral("OK"), this), "Command1", QRect(40, 272, 73, 33));
    Command2 = Place(new PushButton(QStringLiteral("キャンセル"), this), "Command2",
                     QRect(200, 272, 73, 33));

    // Without this chain Qt would tab in creation order, starting at Drive1; here Drive1 comes
    // last.
    setTabOrder(Dir1, Text1);
    setTabOrder(Text1, Command1);
    setTabOrder(Command1, Command2);
    setTabOrder(Command2, Drive1);
    Dir1->setFocus();

    connect(Dir1, &DirectoryList::Change, this, &Form2::Dir1Change);
    connect(Dir1, &DirectoryList::OpenFailed, this, [this](const Failure& failure) {
        ReportFailure(
            messages_,
            QStringLiteral("フォルダ「%1」を開けませんでした。").arg(ToQt(failure.path())),
            failure);
    });
    connect(Drive1, &DriveList::Change, this, &Form2::Drive1Change);
    connect(Command1, &QPushButton::clicked, this, &Form2::Command1Click);
    connect(Command2, &QPushButton::clicked, this, &QWidget::close);

    Load();
}

void Form2::Load() {
    std::string folder = NormalizeFolderPath(module_.DestPath);
    for (;;) {
        try {
            Dir1->SetPath(folder);
            break;
        } catch (const Failure&) {
            // A destination that has gone since it was chosen: open what is left of it.
            const std::size_t slash = folder.find_last_of('/');
            // Each failure drops the last component: "/a/b" is retried as "/a", then "/". If the
            // root fails too, the exception leaves the constructor.
            if (folder == "/") throw;
            folder = slash == 0 ? std::string("/") : folder.substr(0, slash);
        }
    }
    // Read back from Dir1, since the folder opened may be an ancestor of the stored one.
    SetPathBoxText(*Text1, PathBoxText(ToQt(Dir1->Path())));
}

void Form2::Drive1Change() {
    const std::string drive = Drive1->Drive();
    try {
        Dir1->SetPath(drive);
    } catch (const Failure& failure) {
        ReportFailure(messages_,
                      QStringLiteral("ドライブ「%1」を開けませんでした。").arg(ToQt(drive)),
                      failure);
        // Dir1 did not take the new drive, so the drive list is set back to match the folder Dir1
        // reports.
        Drive1->ShowDriveOf(Dir1->Path());
    }
}

void Form2::Dir1Change() { SetPathBoxText(*Text1, PathBoxText(ToQt(Dir1->Path()))); }

void Form2::Command1Click() {
    // Taken once, so the signal and DestPath carry the same text, including the slash PathBoxText
    // added.
    const QString chosen = Text1->text();
    emit Chosen(chosen);
    module_.DestPath = FromQt(chosen);
    close();
}

}  // namespace haldrin::ui
