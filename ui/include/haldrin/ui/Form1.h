#pragma once

#include <QPointer>
#include <QWidget>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "haldrin/core/Destination.h"
#include "haldrin/core/ports/FileSystem.h"
#include "haldrin/core/ports/RuntimeServices.h"
#include "haldrin/core/ports/MessageBox.h"
#include "haldrin/ui/DriveList.h"
#include "haldrin/ui/TextBoxLog.h"

class QLabel;
class QLineEdit;
class QPlainTextEdit;

namespace haldrin::ui {

class Form2;
class PushButton;

// What the main window takes from outside; the program passes the real ones, tests fakes.
struct Form1Services {
    core::RuntimeServices& runtime;
    core::MessageBox& messages;
    core::FileSystemFactory& files;
    std::ostream& diagnostics;
    // The drive list's volumes, asked each time the folder dialog opens.
    std::function<std::vector<Volume>()> volumes = MountedVolumes;
    // Ends the program at once: no further event runs.
    std::function<void()> endProgram;
};

// The main window. It is destroyed when it closes; the folder dialog is not, since it has no
// owner, and the program runs on while that is open.
class Form1 : public QWidget {
    Q_OBJECT

  public:
    // Builds the window and runs its Load: the destination is read from the settings file in the
    // application folder, or the application folder is taken and the file rewritten. Throws
    // Failure when the application folder cannot be found.
    Form1(core::AppState& module, Form1Services services);
    ~Form1() override;

  private:
    void Load();
    void Command1Click();
    void Command2Click();
    void Command3Click();
    void ReportSettingsFailure(const Failure& failure);

    core::AppState& module_;
    Form1Services services_;
    std::string SettingsPath;
    QPointer<Form2> form2_;

    QLabel* Label1;
    QLineEdit* Text1;
    PushButton* Command1;
    QPlainTextEdit* Text2;
    PushButton* Command2;
    PushButton* Command3;
    TextBoxLog log_;
};

}  // namespace haldrin::ui
